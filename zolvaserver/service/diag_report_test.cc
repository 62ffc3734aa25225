#include "zolvaserver/service/diag_report.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

namespace zolva {
namespace {

// Noise for the compression test.
uint64_t step(uint64_t x) {
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  return x;
}

std::string gunzip(const std::string& packed) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 31), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  zs.avail_in = static_cast<uInt>(packed.size());
  std::string out;
  char chunk[65536];
  int r = Z_OK;
  while (r == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof chunk;
    r = inflate(&zs, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - zs.avail_out);
  }
  EXPECT_EQ(r, Z_STREAM_END);
  inflateEnd(&zs);
  return out;
}

TEST(DiagReport, ScrambleOfElevenBytesUsesTwoStates) {
  // Zeros show the keystream: the first xorshift64 (13, 7, 17) state of the seed in
  // little-endian order, then the three most significant bytes of the second state, highest
  // first. The bytes were computed apart from the code under test.
  const uint64_t seed = 0x0123456789ABCDEFull;
  std::vector<unsigned char> data(11, 0);
  scramble_buffer(data.data(), data.size(), seed);
  EXPECT_EQ(data, (std::vector<unsigned char>{0xB4, 0x01, 0x9E, 0x56, 0xD6, 0x00, 0x28, 0x3F, 0x60,
                                              0x6F, 0x94}));
  scramble_buffer(data.data(), data.size(), seed);
  EXPECT_EQ(data, std::vector<unsigned char>(11, 0));
}

TEST(DiagReport, GzipRoundTripsAndRefusesHugeInput) {
  std::string data(300000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7919) >> 5);
  const std::string packed = gzip_compress(data.data(), data.size(), -1);
  ASSERT_GE(packed.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(packed[0]), 0x1F);  // gzip magic
  EXPECT_EQ(static_cast<unsigned char>(packed[1]), 0x8B);
  EXPECT_EQ(gunzip(packed), data);
  // Incompressible input makes the output grow past the first allocation.
  std::string noise(5000, '\0');
  uint64_t x = 88172645463325252ull;
  for (char& c : noise) c = static_cast<char>(x = step(x));
  EXPECT_EQ(gunzip(gzip_compress(noise.data(), noise.size(), 9)), noise);
  EXPECT_THROW(gzip_compress(data.data(), 2000000001ull, -1), std::runtime_error);
}

TEST(DiagReport, NameIsTheLocalTime) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(diag_report_name(1700000000), "diagReport-20231114-221320");
  EXPECT_TRUE(std::regex_match(diag_report_name(std::time(nullptr)),
                               std::regex("diagReport-\\d{8}-\\d{6}")));
}

}  // namespace
}  // namespace zolva
