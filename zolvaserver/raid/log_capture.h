#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <sstream>
#include <string>

namespace zolva {

// Test helper: while alive, the default logger writes "<level> <text>" lines, from debug up,
// into a string.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::string text() const { return stream_.str(); }
  bool contains(const std::string& line) const { return text().find(line) != std::string::npos; }

 private:
  std::ostringstream stream_;
  std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace zolva
