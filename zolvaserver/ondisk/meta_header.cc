/*
 * Converts the metadata header between its struct and its 4096 bytes on the drive, and computes
 * the checksums that go with it. build_meta_header fills the struct, encodes it, takes the CRC of
 * the encoded bytes and encodes again with that CRC in place. Decoding checks nothing: magic,
 * version and CRCs are left to the caller, who has the two magic checks and meta_header_crc for
 * it.
 */
#include "zolvaserver/ondisk/meta_header.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "zolvaserver/ondisk/meta_layout.h"

namespace zolva {
namespace {

template <typename T>
void put_le(MetaHeaderBytes& b, size_t at, T value) {
  // A negative value is sign-extended here; its low sizeof(T) bytes are the two's complement form
  // that get_le turns back into the same number.
  auto v = static_cast<uint64_t>(value);
  for (size_t i = 0; i < sizeof(T); ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

template <typename T>
T get_le(const MetaHeaderBytes& b, size_t at) {
  uint64_t v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<uint64_t>(b[at + i]) << (8 * i);
  return static_cast<T>(v);
}

}  // namespace

uint32_t meta_crc32(const void* data, size_t size) {
  return static_cast<uint32_t>(
      crc32_z(0L, static_cast<const Bytef*>(data), static_cast<z_size_t>(size)));
}

MetaHeaderBytes encode_meta_header(const ZolvaMetaHeader& h) {
  MetaHeaderBytes b{};
  std::copy(h.magic.begin(), h.magic.end(), b.begin());
  put_le<uint64_t>(b, 16, h.legacy_len);
  put_le<uint64_t>(b, 24, h.version);
  put_le<int64_t>(b, 32, h.write_time);
  put_le<uint64_t>(b, 40, h.uuid_low);
  put_le<uint64_t>(b, 48, h.uuid_high);
  put_le<uint32_t>(b, 56, h.config_len);
  put_le<uint32_t>(b, 60, h.config_crc);
  put_le<uint32_t>(b, 64, h.header_crc);
  return b;
}

ZolvaMetaHeader decode_meta_header(const MetaHeaderBytes& b) {
  ZolvaMetaHeader h;
  std::copy(b.begin(), b.begin() + kMetaMagicSize, h.magic.begin());
  h.legacy_len = get_le<uint64_t>(b, 16);
  h.version = get_le<uint64_t>(b, 24);
  h.write_time = get_le<int64_t>(b, 32);
  h.uuid_low = get_le<uint64_t>(b, 40);
  h.uuid_high = get_le<uint64_t>(b, 48);
  h.config_len = get_le<uint32_t>(b, 56);
  h.config_crc = get_le<uint32_t>(b, 60);
  h.header_crc = get_le<uint32_t>(b, 64);
  return h;
}

uint32_t meta_header_crc(const MetaHeaderBytes& bytes) {
  return meta_crc32(bytes.data(), kMetaHeaderCrcSpan);
}

bool meta_magic_exact(const ZolvaMetaHeader& header) {
  // Comparing 16 bytes takes in the literal's terminating zero, so the 15 characters followed by
  // another byte do not match.
  return std::memcmp(header.magic.data(), kMetaMagicText, kMetaMagicSize) == 0;
}

bool meta_magic_contains(const ZolvaMetaHeader& header) {
  std::string_view field(reinterpret_cast<const char*>(header.magic.data()), kMetaMagicSize);
  // The search text ends at its zero byte and is 15 characters long, so within the 16 bytes it can
  // match only at position 0 or 1.
  return field.find(kMetaMagicText) != std::string_view::npos;
}

std::optional<MetaHeaderBytes> build_meta_header(std::string_view config, uint64_t uuid_low,
                                                 uint64_t uuid_high, int64_t write_time) {
  // Checked before the length is narrowed to 32 bits below: 2097152 bytes are accepted, 2097153
  // are not.
  if (config.size() > kMetaConfigRegionSize) return std::nullopt;
  ZolvaMetaHeader h;
  std::memcpy(h.magic.data(), kMetaMagicText, kMetaMagicSize);
  h.legacy_len = 0;
  h.version = kMetaHeaderVersion;
  h.write_time = write_time;
  h.uuid_low = uuid_low;
  h.uuid_high = uuid_high;
  h.config_len = static_cast<uint32_t>(config.size());
  h.config_crc = meta_crc32(config.data(), config.size());
  // header_crc is still 0 in this first encoding, which does no harm: it lies at byte 64, just
  // past the 64 bytes that the CRC covers.
  MetaHeaderBytes bytes = encode_meta_header(h);
  h.header_crc = meta_header_crc(bytes);
  return encode_meta_header(h);
}

}  // namespace zolva
