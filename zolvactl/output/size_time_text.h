// The size text and the time text shared by the display commands.
#pragma once

#include <cstdint>
#include <string>

namespace zolvactl::zvoutput {

// A byte count in decimal units B, kB, MB, GB, TB, PB, EB: below 10 "n B";
// otherwise n / 1000^e rounded to one decimal, shown with one decimal below 10
// and none from 10 up (1500000 -> "1.5 MB", 480.1e9 -> "480 GB").
std::string SizeText(uint64_t bytes);
// The same in base 1024 with B, KiB, MiB, GiB, TiB, PiB, EiB.
std::string SizeText1024(uint64_t bytes);
// The size text followed by " (<n> B)" from 1000 bytes up ("1.0 kB (1000 B)").
std::string ExactSizeText(uint64_t bytes);

// Seconds since 1970-01-01 UTC as local time: "2023-11-01 08:00:00 +0800 CST".
std::string TimeText(int64_t seconds);

// "0x" followed by at least min_digits lower-case hexadecimal digits: the
// displays' "%#02x" and "%#010x" (0 -> "0x00", 256 -> "0x100",
// 0x180000 with 10 -> "0x0000180000"). printf would drop the prefix of 0 and
// count it in the width.
std::string HexText(uint64_t value, int min_digits);
// Text padded with blanks to `width` characters, counted in code points so
// that "°C" takes one column (printf counts bytes).
std::string PadRight(const std::string& text, int width);
std::string PadLeft(const std::string& text, int width);

}  // namespace zolvactl::zvoutput
