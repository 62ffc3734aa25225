#pragma once

#include <string>

#include "zolvaserver/common/log_tap.h"

namespace zolva {

// Test helper: while alive, the default logger's messages from debug up are kept as
// "<level> <text>" lines.
class LogCapture {
 public:
  std::string text() const { return tap_.text(); }
  bool contains(const std::string& line) const { return text().find(line) != std::string::npos; }

 private:
  ::zolva::testing::LogTap tap_{spdlog::level::debug};
};

}  // namespace zolva
