#include "zolvaserver/platform/device_text.h"

#include <fmt/format.h>

namespace zolva {
namespace {

// The length of the well-formed UTF-8 sequence at `at`, or 0 when the byte there starts none.
size_t sequence_length(std::string_view s, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  const uint8_t b = byte(at);
  if (b < 0x80) return 1;
  size_t n = 0;
  uint8_t lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    if (b == 0xE0) lo = 0xA0;  // overlong
    if (b == 0xED) hi = 0x9F;  // surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    if (b == 0xF0) lo = 0x90;  // overlong
    if (b == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (at + n > s.size()) return 0;
  if (byte(at + 1) < lo || byte(at + 1) > hi) return 0;
  for (size_t i = 2; i < n; ++i)
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
  return n;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    const size_t n = sequence_length(text, at);
    if (n == 0) return false;
    at += n;
  }
  return true;
}

std::string utf8_or_replaced(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const size_t n = sequence_length(text, at);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++at;
    } else {
      out.append(text.substr(at, n));
      at += n;
    }
  }
  return out;
}

std::string designator_text(const uint8_t* bytes, size_t size, size_t room) {
  size_t len = 0;
  while (len < size && bytes[len]) ++len;
  const std::string_view text(reinterpret_cast<const char*>(bytes), len);
  if (is_valid_utf8(text)) {
    size_t keep = std::min(len, room);
    // Never end inside a character: drop the continuation bytes at the cut, then its lead byte.
    if (keep < len) {
      while (keep > 0 && (static_cast<uint8_t>(text[keep]) & 0xC0) == 0x80) --keep;
    }
    return std::string(text.substr(0, keep));
  }
  std::string hex;
  for (size_t i = 0; i < size && hex.size() + 2 <= room; ++i)
    hex += fmt::format("{:02X}", bytes[i]);
  return hex;
}

}  // namespace zolva
