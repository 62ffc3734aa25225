#include "simhost/machine/journal.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <ctime>
#include <fstream>
#include <stdexcept>

namespace simhost {
namespace {

std::string now_text() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  gmtime_r(&ts.tv_sec, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return fmt::format("{}.{:06d}Z", buf, ts.tv_nsec / 1000);
}

}  // namespace

void Journal::append(nlohmann::json line) const {
  try {
    std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ssize_t n;
    do {
      n = ::write(fd, text.data(), text.size());
    } while (n < 0 && errno == EINTR);
    ::close(fd);
  } catch (...) {
    // The journal is an observer: it never fails the call it records.
  }
}

void Journal::record(std::string_view call, const nlohmann::json& args,
                     const nlohmann::json& result) const {
  append({{"time", now_text()},
          {"pid", ::getpid()},
          {"call", call},
          {"args", args},
          {"result", result}});
}

void Journal::record_violation(std::string_view call, const nlohmann::json& args,
                               const nlohmann::json& result, std::string_view why) const {
  append({{"time", now_text()},
          {"pid", ::getpid()},
          {"call", call},
          {"args", args},
          {"result", result},
          {"violation", why}});
}

std::vector<nlohmann::json> Journal::read_all() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(path_);
  std::string line;
  while (std::getline(in, line)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

std::string to_hex(const void* data, size_t size) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < size; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

std::vector<uint8_t> from_hex(std::string_view hex) {
  std::vector<uint8_t> out;
  int high = -1;
  for (char c : hex) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
            : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
            : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                        : -1;
    if (v < 0) throw std::invalid_argument(fmt::format("'{}' is not a hex digit", c));
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("hex text has an odd number of digits");
  return out;
}

}  // namespace simhost
