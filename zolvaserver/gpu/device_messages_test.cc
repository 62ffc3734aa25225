// Decoding of the device message ring: record format, conversions, bounds, wrap order.
#include "zolvaserver/gpu/device_messages.h"

#include <gtest/gtest.h>

#include <cstring>

#include "zolvaserver/gpu/gpu_device.h"
#include "zolvaserver/gpu/shared_layouts.h"
#include "zolvaserver/gpu/testing/engine_test_util.h"
#include "zolvaserver/platform/testing/log_capture_test_util.h"

namespace zolva {
namespace {

using testing::EmulatedGpu;
using testing::LogCapture;

// A record as the device writes it: arguments in slots, then the format field.
struct Arg {
  // The decoder trusts this length rather than the value's real size, so a test can claim more
  // bytes than the 8 that a slot holds.
  std::uint32_t length;
  unsigned char value[8];
};
// Fills the low 4 of the 8 value bytes; the rest stay zero.
Arg i32(std::int32_t v) {
  Arg a{4, {}};
  std::memcpy(a.value, &v, 4);
  return a;
}
// With length 4 the decoder reads a float and widens it to double; any other length, as in f64,
// makes it read 8 bytes as a double.
Arg f32(float v) {
  Arg a{4, {}};
  std::memcpy(a.value, &v, 4);
  return a;
}
Arg f64(double v) {
  Arg a{8, {}};
  std::memcpy(a.value, &v, 8);
  return a;
}
// The length counts the closing zero, but at most 8 characters are copied: "nvme0" gives length 6
// and still has its zero byte in the slot.
Arg text(const char* t) {
  Arg a{static_cast<std::uint32_t>(std::strlen(t) + 1), {}};
  std::memcpy(a.value, t, std::min<size_t>(8, std::strlen(t)));
  return a;
}

// With fmt_off 0 the format field follows the last slot directly: two arguments put it at 8 + 16 *
// 2 = 40 and its text at 48. A nonzero fmt_off places it there whatever the number of arguments.
std::vector<unsigned char> record(const std::string& format, std::vector<Arg> args,
                                  std::uint16_t fmt_off = 0) {
  std::vector<unsigned char> r(256, 0);
  store_le<std::uint16_t>(r.data(), 0, kMessageMagic);
  if (fmt_off == 0) fmt_off = static_cast<std::uint16_t>(8 + 16 * args.size());
  store_le<std::uint16_t>(r.data(), 2, fmt_off);
  store_le<std::uint16_t>(r.data(), 4, 3);
  store_le<std::uint16_t>(r.data(), 6, 17);
  for (size_t i = 0; i < args.size(); ++i) {
    store_le<std::uint32_t>(r.data(), 8 + 16 * i, args[i].length);
    std::memcpy(r.data() + 16 + 16 * i, args[i].value, 8);
  }
  // The text starts at fmt_off + 8, which leaves 248 - fmt_off bytes; copying one fewer keeps a
  // zero byte at the record's end.
  std::memcpy(r.data() + fmt_off + 8, format.data(),
              std::min<size_t>(format.size(), 247 - fmt_off));
  return r;
}

// A "%%" uses up an argument slot like the other conversions, so "100%% done %d" skips the 0 and
// prints the 9. Length modifiers are dropped, so "%lld" still reads 4 bytes here. A '*' width or
// '$' position is copied as text.
TEST(DeviceMessages, FormatsTheListedConversions) {
  struct Case {
    std::string format;
    std::vector<Arg> args;
    const char* want;
  } cases[] = {
      {"x=%d y=%f", {i32(7), f32(1.5f)}, "x=7 y=1.500000"},
      {"%5.2f|%e", {f64(3.14159), f64(2.0)}, " 3.14|2.000000e+00"},
      {"%x %X %o %u %c", {i32(255), i32(255), i32(8), i32(-1), i32('A')}, "ff FF 10 4294967295 A"},
      {"%lld %ld", {i32(-5), i32(6)}, "-5 6"},
      {"100%% done %d", {i32(0), i32(9)}, "100% done 9"},
      {"drive %s", {text("nvme0")}, "drive nvme0"},
      {"no conversions", {}, "no conversions"},
      {"tail %", {}, "tail %"},
      {"star %*d pos %1$d", {i32(1), i32(2)}, "star %*d pos %1$d"},
      {"count %n", {i32(0)}, "count %n"},
      {"%08.3g", {f32(0.25f)}, "00000.25"},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_TRUE(format_device_message(record(c.format, c.args).data(), out)) << c.format;
    EXPECT_EQ(out, c.want) << c.format;
  }
}

TEST(DeviceMessages, BoundedByTheRecord) {
  std::string out;
  // An argument longer than 256 bytes: corrupt.
  auto r = record("a=%d b=%d", {i32(1), i32(2)});
  // Overwrites the length of the second slot, at 8 + 16 = 24. By then "a=1 b=" has already been
  // appended, so out is cleared before the next case.
  store_le<std::uint32_t>(r.data(), 8 + 16, 300);
  EXPECT_FALSE(format_device_message(r.data(), out));
  // More conversions than slots before the format field: corrupt, nothing read past it.
  out.clear();
  // One argument puts the format field at 24; the second conversion would need bytes 24 to 39 and
  // is refused.
  EXPECT_FALSE(format_device_message(record("%d %d %d", {i32(1)}).data(), out));
  // A format text without its zero byte ends at the record's end.
  auto full = record("", {}, 200);
  // The format offset is 200, so the text starts at 208 and fills the remaining 48 bytes up to
  // 256.
  std::memset(full.data() + 208, 'z', 48);
  out.clear();
  EXPECT_TRUE(format_device_message(full.data(), out));
  EXPECT_EQ(out, std::string(48, 'z'));
  // A huge width is cut to 256 characters.
  out.clear();
  EXPECT_TRUE(format_device_message(record("%999d", {i32(1)}).data(), out));
  EXPECT_EQ(out.size(), 256u);
  // Widths and precisions of billions give the first 256 characters of what they ask for
  // (each conversion is cut on its own).
  struct Huge {
    std::string format;
    Arg arg;
    std::string want;
  } huge[] = {
      {"%2011195728d", i32(1), std::string(256, ' ')},
      {"%-2011195728d|", i32(1), "1" + std::string(255, ' ') + "|"},
      {"%0002011195728o", i32(8), std::string(256, '0')},
      {"%.2011195728d", i32(1), std::string(256, '0')},
      {"%+.999999999f", f32(1.0f), "+1." + std::string(253, '0')},
  };
  // The "|" after the left-aligned case shows that the cut applies to the conversion, not to the
  // whole message: 256 characters, then the bar.
  for (const Huge& h : huge) {
    out.clear();
    EXPECT_TRUE(format_device_message(record(h.format, {h.arg}).data(), out)) << h.format;
    EXPECT_EQ(out, h.want) << h.format;
  }
  // A text argument stops at the format field even without a zero byte.
  auto t = record("%s", {Arg{200, {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}}});
  out.clear();
  // The slot claims 200 bytes, but the value starts at 16 and the format field at 24, so only 8
  // are taken.
  EXPECT_TRUE(format_device_message(t.data(), out));
  EXPECT_EQ(out, "abcdefgh");
}

// Gives each test a fresh, zeroed ring on device 0. Tests play the kernel's part: put writes
// records and set_write moves the write position.
class RingTest : public ::testing::Test {
 protected:
  RingTest() {
    g_.emu.cudaSetDevice(0);
    EXPECT_TRUE(setup_message_buffer());
    start_ = message_buffer().start;
  }
  // The body runs before g_ is destroyed, so the buffer is freed while the emulated device still
  // exists. After an early release in a test it does nothing, as both addresses are 0.
  ~RingTest() override { release_message_buffer(); }
  void put(unsigned slot, const std::vector<unsigned char>& rec) {
    ASSERT_TRUE(g_.emu.poke(0, start_ + 256 * slot, rec.data(), rec.size()));
  }
  // The position is not reduced to the ring: a value past the end tells the reader that the writer
  // has wrapped.
  void set_write(std::uint64_t pos) {
    ASSERT_EQ(g_.emu.cudaMemcpyToSymbol("printfBufferPtr", &pos, 8), gpu::cudaSuccess);
  }
  EmulatedGpu g_;
  std::uint64_t start_ = 0;
};

TEST_F(RingTest, SetUpTellsTheKernels) {
  std::uint64_t b = 0, w = 0;
  std::uint32_t len = 0;
  g_.emu.cudaMemcpyFromSymbol(&b, "globalPrintfBuffer", 8);
  g_.emu.cudaMemcpyFromSymbol(&w, "printfBufferPtr", 8);
  g_.emu.cudaMemcpyFromSymbol(&len, "printfBufferLength", 4);
  EXPECT_EQ(b, start_);
  EXPECT_EQ(w, start_);
  EXPECT_EQ(len, 65536u);
}

TEST_F(RingTest, EmptyOverflowCorruptAndRepeatedReads) {
  LogCapture log;
  // The first record has no magic number yet, so the read returns before it looks at the write
  // position.
  EXPECT_TRUE(read_device_messages().empty());  // nothing written
  put(0, record("x=%d y=%f", {i32(7), f32(1.5f)}));
  auto overflow = record("", {});
  store_le<std::uint16_t>(overflow.data(), 2, 0);
  put(1, overflow);
  put(2, record("third %d", {i32(3)}));
  set_write(start_ + 3 * 256);
  EXPECT_EQ(read_device_messages(),
            (std::vector<std::string>{"x=7 y=1.500000", "Printf buffer overflow\n", "third 3"}));
  // The last read moved read_pos up to the write position, so there is no record between them.
  EXPECT_TRUE(read_device_messages().empty());  // nothing new
  auto bad = record("a=%d b=%d", {i32(1), i32(2)});
  store_le<std::uint32_t>(bad.data(), 8 + 16, 300);
  put(3, record("fourth", {}));
  put(4, bad);
  put(5, record("sixth", {}));
  set_write(start_ + 6 * 256);
  // Decoding stops at the corrupt record, so "sixth" is not returned, although read_pos still
  // moves past it.
  EXPECT_EQ(read_device_messages(),
            (std::vector<std::string>{"fourth", "Corrupt printf buffer data - aborting"}));
}

TEST_F(RingTest, AfterAWrapTheOldestComeFirst) {
  for (unsigned i = 0; i < 256; ++i) put(i, record("old %d", {i32(static_cast<int>(i))}));
  put(0, record("new %d", {i32(0)}));
  put(1, record("new %d", {i32(1)}));
  // The write position is 66048 bytes ahead of the read position, more than the ring's 65536. The
  // reader therefore starts at slot 2, the oldest survivor, and gets 254 old records before the
  // two new ones.
  set_write(start_ + 65536 + 2 * 256);  // gone round once, two records into the second lap
  const auto m = read_device_messages();
  ASSERT_EQ(m.size(), 256u);
  EXPECT_EQ(m.front(), "old 2");
  EXPECT_EQ(m[253], "old 255");
  EXPECT_EQ(m[254], "new 0");
  EXPECT_EQ(m.back(), "new 1");
  put(2, record("newer", {}));
  set_write(start_ + 65536 + 3 * 256);
  // read_pos was stored unreduced, so the distance is now just 256 bytes and one record is read.
  EXPECT_EQ(read_device_messages(), std::vector<std::string>{"newer"});
}

TEST_F(RingTest, ReadAssertInfoLogsAtErrorLevel) {
  auto dev_less = [] {};
  (void)dev_less;
  put(0, record("assert in block %d", {i32(4)}));
  set_write(start_ + 256);
  LogCapture log;
  // The same loop as in GPUDevice::read_assert_info, run without a GPUDevice.
  for (const auto& m : read_device_messages()) spdlog::error("{}", m);
  EXPECT_TRUE(log.has("[error] assert in block 4"));
  // Sets both addresses to 0, which makes the next read log an error and return nothing.
  release_message_buffer();
  LogCapture log2;
  EXPECT_TRUE(read_device_messages().empty());
  EXPECT_TRUE(log2.has("[error] Failed to get assert info, 52"));
}

}  // namespace
}  // namespace zolva
