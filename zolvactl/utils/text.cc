/*
 * Trims, splits, joins and replaces text, and checks or escapes UTF-8, working on bytes without a
 * locale. One decoder step, Utf8SequenceAt, decides what is well formed for both the validity
 * check and the escaping, so the two cannot disagree.
 */
#include "zolvactl/utils/text.h"

namespace zolvactl {
namespace {
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}
}  // namespace

std::string TrimSpace(std::string_view text) {
  size_t begin = 0, end = text.size();
  while (begin < end && is_space(text[begin])) ++begin;
  while (end > begin && is_space(text[end - 1])) --end;
  return std::string(text.substr(begin, end - begin));
}

std::string TrimRightBlanks(std::string_view text) {
  size_t end = text.size();
  while (end > 0 && text[end - 1] == ' ') --end;
  return std::string(text.substr(0, end));
}

// Empty parts are kept: "a,,b" by "," gives a, an empty part and b, and empty text gives one empty
// part. The separator must not be empty, since the search moves on by its length.
std::vector<std::string> Split(std::string_view text, std::string_view separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      parts.emplace_back(text.substr(start));
      return parts;
    }
    parts.emplace_back(text.substr(start, at - start));
    start = at + separator.size();
  }
}

std::string Join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += separator;
    out += items[i];
  }
  return out;
}

std::string ListText(const std::vector<std::string>& items) {
  return "[" + Join(items, " ") + "]";
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool EndsWith(std::string_view text, std::string_view suffix) {
  // The size is compared first, as the subtraction would wrap for a shorter text.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

size_t CodePoints(std::string_view text) {
  size_t count = 0;
  for (unsigned char c : text) {
    // Bytes of the form 10xxxxxx continue a code point and are not counted: the three bytes e2 82
    // ac count as 1.
    if ((c & 0xC0) != 0x80) ++count;
  }
  return count;
}

namespace {

// Length of the well-formed UTF-8 sequence at `at`, 0 when there is none.
size_t Utf8SequenceAt(std::string_view text, size_t at) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char c = byte(at);
  if (c < 0x80) return 1;
  size_t n;
  // The range allowed for the second byte; some first bytes narrow it below.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    // A continuation byte, c0 or c1 (overlong forms only), or f5 and above.
    return 0;
  }
  // Checked before the later bytes are read: a lone c3 at the end needs 2 bytes and has 1.
  if (at + n > text.size()) return 0;
  if (byte(at + 1) < lo || byte(at + 1) > hi) return 0;
  for (size_t i = 2; i < n; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
  }
  return n;
}

}  // namespace

bool ValidUtf8(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    size_t n = Utf8SequenceAt(text, at);
    if (n == 0) return false;
    at += n;
  }
  return true;
}

std::string EscapeInvalidUtf8(std::string_view text) {
  std::string out;
  for (size_t at = 0; at < text.size();) {
    size_t n = Utf8SequenceAt(text, at);
    if (n == 0) {
      static const char kHex[] = "0123456789abcdef";
      unsigned char c = static_cast<unsigned char>(text[at]);
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      // Only one byte is given up, so a valid character right after a bad byte survives.
      ++at;
    } else {
      out.append(text.substr(at, n));
      at += n;
    }
  }
  return out;
}

std::string CapitalizeFirst(std::string_view text) {
  std::string out(text);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = char(out[0] - 'a' + 'A');
  return out;
}

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(text);
  std::string out;
  size_t start = 0;
  while (true) {
    size_t at = text.find(from, start);
    if (at == std::string_view::npos) break;
    out.append(text.substr(start, at - start));
    out.append(to);
    // The search resumes after the match, not in the inserted text: "aaa" with "aa" to "b" gives
    // "ba".
    start = at + from.size();
  }
  out.append(text.substr(start));
  return out;
}

std::string IdOrNA(int64_t id) {
  return id == -1 ? "N/A" : std::to_string(id);
}

}  // namespace zolvactl
