#include "zolvactl/output/size_time_text.h"

#include <fmt/format.h>

#include <ctime>

namespace zolvactl::zvoutput {
namespace {

// The exponent and rounding are exact integer arithmetic: the largest power of
// the base not above n, and tenths = floor(n * 10 / base^e + 0.5).
std::string humanize(uint64_t n, uint64_t base, const char* const units[7]) {
  if (n < 10) return fmt::format("{} B", n);
  int e = 0;
  unsigned __int128 divisor = 1;
  while (e < 6 && divisor * base <= n) {
    divisor *= base;
    ++e;
  }
  unsigned __int128 tenths = (unsigned __int128)n * 20 / divisor;  // twice the tenths
  tenths = (tenths + 1) / 2;
  uint64_t t = uint64_t(tenths);
  if (t < 100) return fmt::format("{}.{} {}", t / 10, t % 10, units[e]);
  // No decimals from 10 up; a tenth of exactly 5 rounds to the even unit.
  uint64_t whole = t / 10, tenth = t % 10;
  if (tenth > 5 || (tenth == 5 && whole % 2 == 1)) ++whole;
  return fmt::format("{} {}", whole, units[e]);
}

}  // namespace

std::string SizeText(uint64_t bytes) {
  static const char* const units[7] = {"B", "kB", "MB", "GB", "TB", "PB", "EB"};
  return humanize(bytes, 1000, units);
}

std::string SizeText1024(uint64_t bytes) {
  static const char* const units[7] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  return humanize(bytes, 1024, units);
}

std::string ExactSizeText(uint64_t bytes) {
  std::string text = SizeText(bytes);
  return bytes >= 1000 ? fmt::format("{} ({} B)", text, bytes) : text;
}

std::string TimeText(int64_t seconds) {
  std::time_t t = std::time_t(seconds);
  std::tm local{};
  localtime_r(&t, &local);
  char buffer[80];
  size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S %z %Z", &local);
  return std::string(buffer, n);
}

std::string HexText(uint64_t value, int min_digits) {
  return fmt::format("0x{:0{}x}", value, min_digits);
}

std::string PadRight(const std::string& text, int width) {
  return fmt::format("{:<{}}", text, width);
}

std::string PadLeft(const std::string& text, int width) {
  return fmt::format("{:>{}}", text, width);
}

}  // namespace zolvactl::zvoutput
