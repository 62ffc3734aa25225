#pragma once
// Helpers shared by the Opal client's tests.

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "zolvaserver/sed/opal_data.h"

namespace zolva::testing_util {

// "F0 00 F1" -> bytes (blanks ignored).
inline std::vector<uint8_t> hex(const std::string& text) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : text) {
    if (c != ' ' && c != '\n') digits += c;
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

inline std::vector<uint8_t> encoded(const COpalData& v) {
  std::vector<uint8_t> out(v.encoded_size() + 8, 0xEE);
  const uint32_t n = v.encode(out.data(), static_cast<uint32_t>(out.size()));
  out.resize(n);
  return out;
}

}  // namespace zolva::testing_util

#include "zolvaserver/common/log_tap.h"

namespace zolva::testing_util {

// Routes the default logger's messages ("level message" per line) into the test for the life
// of the object, through the one tap that stays safe while other threads log.
struct LogCapture : ::zolva::testing::CapturedLog {
  LogCapture() : CapturedLog(spdlog::level::trace) {}
};

}  // namespace zolva::testing_util
