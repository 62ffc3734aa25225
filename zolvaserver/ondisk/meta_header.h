#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zolva {

// The 4096-byte header of a configuration copy (region 0), little-endian on the drive:
//   0 magic[16]  16 legacy_len u64  24 version u64  32 write_time i64  40 uuid_low u64
//  48 uuid_high u64  56 config_len u32  60 config_crc u32  64 header_crc u32  68 reserved (0)
inline constexpr size_t kMetaHeaderSize = 4096;
inline constexpr size_t kMetaHeaderCrcSpan = 64;             // header_crc covers bytes 0 to 63
inline constexpr char kMetaMagicText[] = "ZolvaTech Magic";  // 15 characters
inline constexpr size_t kMetaMagicSize = 16;                 // the text and one zero byte
inline constexpr uint64_t kMetaHeaderVersion = 1;

using MetaHeaderBytes = std::array<uint8_t, kMetaHeaderSize>;

struct ZolvaMetaHeader {
  std::array<uint8_t, kMetaMagicSize> magic{};
  uint64_t legacy_len = 0;  // 0 in the current format; else the old format's config length
  uint64_t version = 0;
  int64_t write_time = 0;  // seconds since 1970 UTC
  uint64_t uuid_low = 0;
  uint64_t uuid_high = 0;
  uint32_t config_len = 0;
  uint32_t config_crc = 0;
  uint32_t header_crc = 0;
};

// zlib's CRC-32 (start value 0) of a byte range.
uint32_t meta_crc32(const void* data, size_t size);

// The header's fields at their offsets, every other byte zero; header_crc is written as given.
MetaHeaderBytes encode_meta_header(const ZolvaMetaHeader& header);
ZolvaMetaHeader decode_meta_header(const MetaHeaderBytes& bytes);

// CRC-32 of bytes 0 to 63 of an encoded header.
uint32_t meta_header_crc(const MetaHeaderBytes& bytes);

// All 16 magic bytes are the text and its zero byte (the service's check).
bool meta_magic_exact(const ZolvaMetaHeader& header);
// The 16 magic bytes contain the text anywhere (the restore's check).
bool meta_magic_contains(const ZolvaMetaHeader& header);

// The header of a copy of `config` (the serialised configuration, the same bytes as the file):
// magic, legacy_len 0, version 1, write_time, the UUID, config_len and config_crc of the bytes,
// then header_crc over bytes 0-63. Empty when the bytes do not fit the configuration region:
// no header may claim a length that region 1 cannot hold, so nothing is written then (-132).
std::optional<MetaHeaderBytes> build_meta_header(std::string_view config, uint64_t uuid_low,
                                                 uint64_t uuid_high, int64_t write_time);

}  // namespace zolva
