// The seal of the configuration file: an 18-byte trailer that tells a whole file from a damaged
// one. It is written as a protobuf field the schema does not name, so a reader that knows no
// seal parses a sealed file as it always did (the trailer is one unknown field), and a file
// without a seal (written before seals) is still read:
//
//   offset  size  content
//   0       5     the field's key: number 536870911, wire type 2 (varint FA FF FF FF 0F)
//   5       1     the field's length: 12 (0C)
//   6       4     "ZCFC"
//   10      4     u32 little-endian: the length of the configuration bytes before the trailer
//   14      4     u32 little-endian: their CRC-32 (zlib, start value 0)
//
// The trailer is always the last 18 bytes. Pure functions: no I/O, no logging.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zolva {

inline constexpr uint32_t kConfigSealField = 536870911;  // the highest field number protobuf has
inline constexpr size_t kConfigSealSize = 18;

// The configuration bytes followed by their seal.
std::string seal_config_file(std::string_view config_bytes);

// What a file's seal says.
enum class SealStatus {
  kSealed,    // the trailer checks out: `body` holds the configuration bytes
  kUnsealed,  // no seal anywhere in the file (an older file): `body` is the whole file
  kBroken,    // a seal that does not match its bytes, or one that is not at the end
};
struct SealCheck {
  SealStatus status = SealStatus::kUnsealed;
  std::string body;
  std::string reason;  // kBroken: what did not match
};
// A file "has a seal somewhere" when its trailer begins with the seal's key, length and magic,
// or when the bytes parse as protobuf fields one of which is the seal's field: a sealed file
// with bytes appended, cut or changed is never taken for an unsealed one.
SealCheck check_config_seal(std::string_view file);

// The bytes with every top-level occurrence of the seal's field removed (a file written back
// by a reader that kept the trailer as an unknown field), or the bytes as they are when they do
// not parse as protobuf fields.
std::string strip_config_seal_field(std::string_view bytes);

}  // namespace zolva
