/*
 * Guards a serialized configuration file with a trailer holding its length and CRC-32. The trailer
 * is shaped as one more protobuf field, so a parser that does not know it can skip it. Checking
 * looks for the seal at the very end first and walks the fields only when it is not there, to tell
 * a displaced seal from none. The walker also serves to cut seal fields out again.
 */
#include "zolvaserver/ondisk/config_file_seal.h"

#include <fmt/format.h>

#include <functional>
#include <optional>

#include "zolvaserver/ondisk/meta_header.h"

namespace zolva {
namespace {

// Key (field 536870911, wire type 2), length 12, magic: the first 10 bytes of every seal.
constexpr char kSealPrefix[] =
    "\xFA\xFF\xFF\xFF\x0F\x0C"
    "ZCFC";
constexpr size_t kSealPrefixSize = 10;
// The literal's closing NUL is not part of the seal.
static_assert(sizeof kSealPrefix - 1 == kSealPrefixSize);
static_assert(kSealPrefixSize + 8 == kConfigSealSize);

// Lowest byte first whatever the host: 0x12345678 is stored as 78 56 34 12.
void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The caller makes sure that four bytes exist at `at`. The inner cast keeps bytes from 0x80 up
// from being sign-extended over the others.
uint32_t get_u32(std::string_view in, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i)
    v |= static_cast<uint32_t>(static_cast<uint8_t>(in[at + i])) << (8 * i);
  return v;
}

// Seven bits per byte, lowest first: AC 02 gives 44 + (2 << 7) = 300. Fails when the input ends
// early or a tenth byte still asks for more; `at` has moved even then.
std::optional<uint64_t> read_varint(std::string_view in, size_t& at) {
  uint64_t v = 0;
  for (int shift = 0; shift < 64 && at < in.size(); shift += 7) {
    const auto b = static_cast<uint8_t>(in[at++]);
    v |= static_cast<uint64_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) return v;
  }
  return std::nullopt;
}

// Calls `field` (number, first byte, one past the last byte) for each top-level field; false
// when the bytes are not a sequence of whole fields (groups count as not whole).
bool walk_fields(std::string_view in, const std::function<void(uint64_t, size_t, size_t)>& field) {
  size_t at = 0;
  while (at < in.size()) {
    const size_t start = at;
    const std::optional<uint64_t> key = read_varint(in, at);
    if (!key || (*key >> 3) == 0) return false;
    switch (*key & 7) {
      case 0:
        if (!read_varint(in, at)) return false;
        break;
      case 1:
        if (in.size() - at < 8) return false;
        at += 8;
        break;
      case 2: {
        const std::optional<uint64_t> len = read_varint(in, at);
        // Compared with what is left, because adding a huge length to `at` could wrap around.
        if (!len || *len > in.size() - at) return false;
        at += static_cast<size_t>(*len);
        break;
      }
      case 5:
        if (in.size() - at < 4) return false;
        at += 4;
        break;
      default:
        return false;
    }
    // Runs before the rest is examined, so callers may have seen fields even when the walk ends in
    // false.
    field(*key >> 3, start, at);
  }
  return true;
}

}  // namespace

std::string seal_config_file(std::string_view config_bytes) {
  std::string out(config_bytes);
  out.append(kSealPrefix, kSealPrefixSize);
  // A 100-byte configuration gives a 118-byte file with 100 stored here; both numbers cover the
  // configuration alone, not the seal.
  put_u32(out, static_cast<uint32_t>(config_bytes.size()));
  put_u32(out, meta_crc32(config_bytes.data(), config_bytes.size()));
  return out;
}

SealCheck check_config_seal(std::string_view file) {
  SealCheck check;
  // The size test comes first because the subtraction below would wrap on a shorter file.
  if (file.size() >= kConfigSealSize &&
      file.substr(file.size() - kConfigSealSize, kSealPrefixSize) ==
          std::string_view(kSealPrefix, kSealPrefixSize)) {
    const size_t body = file.size() - kConfigSealSize;
    const uint32_t length = get_u32(file, body + kSealPrefixSize);
    const uint32_t crc = get_u32(file, body + kSealPrefixSize + 4);
    const uint32_t computed = meta_crc32(file.data(), body);
    if (length == body && crc == computed) {
      check.status = SealStatus::kSealed;
      check.body = std::string(file.substr(0, body));
      return check;
    }
    check.status = SealStatus::kBroken;
    check.reason = fmt::format(
        "its seal does not match it (sealed {} bytes with CRC-32 {:08x}; found {} bytes with "
        "CRC-32 {:08x})",
        length, crc, body, computed);
    return check;
  }
  bool seal_inside = false;
  // The result is ignored on purpose: a seal followed by broken bytes has already been reported by
  // then.
  walk_fields(file, [&](uint64_t number, size_t, size_t) {
    if (number == kConfigSealField) seal_inside = true;
  });
  if (seal_inside) {
    check.status = SealStatus::kBroken;
    check.reason = "its seal is not at its end (bytes were added or cut)";
    return check;
  }
  // No seal was found, so the status keeps its default and the whole file is the body.
  check.body = std::string(file);
  return check;
}

// Removes top-level seal fields wherever they stand and copies the others byte for byte in their
// order. Input that is not whole fields comes back unchanged, since a partial result would lose
// its tail.
std::string strip_config_seal_field(std::string_view bytes) {
  std::string out;
  const bool whole = walk_fields(bytes, [&](uint64_t number, size_t start, size_t end) {
    if (number != kConfigSealField) out.append(bytes.substr(start, end - start));
  });
  return whole ? out : std::string(bytes);
}

}  // namespace zolva
