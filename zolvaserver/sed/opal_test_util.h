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

#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

namespace zolva::testing_util {

// Routes the default logger into a string for the life of the object.
class LogCapture {
 public:
  LogCapture() : previous_(spdlog::default_logger()) {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    auto logger = std::make_shared<spdlog::logger>("capture", sink);
    logger->set_pattern("%l %v");
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
  }
  ~LogCapture() { spdlog::set_default_logger(previous_); }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace zolva::testing_util
