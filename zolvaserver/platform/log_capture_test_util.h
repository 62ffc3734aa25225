// Test helper: captures what the default spdlog logger writes while the object lives.
#pragma once

#include <string>

#include "zolvaserver/common/log_tap.h"

namespace zolva::testing {

class LogCapture {
 public:
  // Every message as "[<level>] <text>" followed by a line end.
  std::string text() const {
    std::string out;
    for (const auto& e : tap_.entries()) {
      const auto name = spdlog::level::to_string_view(e.level);
      out.append("[").append(name.data(), name.size()).append("] ").append(e.text).append("\n");
    }
    return out;
  }
  bool has(const std::string& line) const { return text().find(line) != std::string::npos; }

 private:
  LogTap tap_{spdlog::level::trace};
};

}  // namespace zolva::testing
