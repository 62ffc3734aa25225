#include "simhost/machine/journal.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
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

// The process id for the lines, asked once per process (again in a forked child).
pid_t journal_pid() {
  static std::atomic<pid_t> pid{0};
  static std::once_flag once;
  std::call_once(once, [] { ::pthread_atfork(nullptr, nullptr, [] { pid.store(0); }); });
  pid_t p = pid.load(std::memory_order_relaxed);
  if (p == 0) {
    p = ::getpid();
    pid.store(p, std::memory_order_relaxed);
  }
  return p;
}

bool plain_text(const std::string& s) {
  for (const char c : s)
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  return true;
}

void append_plain_string(std::string& out, const std::string& s) {
  out += '"';
  out += s;
  out += '"';
}

// Appends v as the compact dump writes it; false (out then holds part of it) at a value the
// dump would escape or format otherwise: a string or key that is not printable ASCII or holds
// '"' or '\\', a floating-point number, a binary value.
bool append_plain(std::string& out, const nlohmann::json& v) {
  using value_t = nlohmann::json::value_t;
  switch (v.type()) {
    case value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : v.get_ref<const nlohmann::json::object_t&>()) {
        if (!plain_text(key)) return false;
        if (!first) out += ',';
        first = false;
        append_plain_string(out, key);
        out += ':';
        if (!append_plain(out, member)) return false;
      }
      out += '}';
      return true;
    }
    case value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : v.get_ref<const nlohmann::json::array_t&>()) {
        if (!first) out += ',';
        first = false;
        if (!append_plain(out, element)) return false;
      }
      out += ']';
      return true;
    }
    case value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      if (!plain_text(s)) return false;
      append_plain_string(out, s);
      return true;
    }
    case value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      return true;
    case value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return true;
    case value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return true;
    case value_t::null:
      out += "null";
      return true;
    default:
      return false;
  }
}

}  // namespace

void append_compact_json(std::string& out, const nlohmann::json& v) {
  const size_t start = out.size();
  if (append_plain(out, v)) return;
  out.resize(start);
  out += v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Journal::~Journal() = default;

std::string Journal::rotated_path() const {
  const std::string tail = ".jsonl";
  if (path_.size() > tail.size() &&
      path_.compare(path_.size() - tail.size(), tail.size(), tail) == 0)
    return path_.substr(0, path_.size() - tail.size()) + ".1" + tail;
  return path_ + ".1";
}

void Journal::rotate() const {
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  if (::flock(fd, LOCK_EX) == 0) {
    struct stat held, named;
    if (::fstat(fd, &held) == 0 && ::stat(path_.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino &&
        static_cast<uint64_t>(named.st_size) >= rotate_at_)
      ::rename(path_.c_str(), rotated_path().c_str());
  }
  ::close(fd);  // releases the lock
}

std::shared_ptr<const int> Journal::descriptor() const {
  struct stat st;
  bool present = ::stat(path_.c_str(), &st) == 0;
  if (present && static_cast<uint64_t>(st.st_size) >= rotate_at_) {
    rotate();
    present = ::stat(path_.c_str(), &st) == 0;
  }
  std::lock_guard<std::mutex> g(mutex_);
  if (fd_ && present && st.st_dev == dev_ && st.st_ino == ino_) return fd_;
  fd_.reset();
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  struct stat held;
  if (::fstat(fd, &held) != 0) {
    ::close(fd);
    return nullptr;
  }
  dev_ = held.st_dev;
  ino_ = held.st_ino;
  fd_ = std::shared_ptr<const int>(new int(fd), [](const int* p) {
    ::close(*p);
    delete p;
  });
  return fd_;
}

// The line as nlohmann::json would dump the object {"time", "pid", "call", "args", "result"
// [, "violation"]}: members in key order, no blanks, invalid UTF-8 replaced.
void Journal::record_text(std::string_view call, std::string_view args_json,
                          const nlohmann::json& result, const std::string_view* why) const {
  try {
    std::string text;
    text.reserve(256 + args_json.size());
    text += "{\"args\":";
    text += args_json;
    text += ",\"call\":";
    append_compact_json(text, nlohmann::json(call));
    text += ",\"pid\":";
    text += std::to_string(journal_pid());
    text += ",\"result\":";
    append_compact_json(text, result);
    text += ",\"time\":\"";
    text += now_text();
    text += '"';
    if (why) {
      text += ",\"violation\":";
      append_compact_json(text, nlohmann::json(*why));
    }
    text += "}\n";
    auto fd = descriptor();
    if (!fd) return;
    ssize_t n;
    do {
      n = ::write(*fd, text.data(), text.size());
    } while (n < 0 && errno == EINTR);
  } catch (...) {
    // The journal is an observer: it never fails the call it records.
  }
}

void Journal::record(std::string_view call, const nlohmann::json& args,
                     const nlohmann::json& result) const {
  try {
    std::string text;
    append_compact_json(text, args);
    record_text(call, text, result);
  } catch (...) {
  }
}

void Journal::record_violation(std::string_view call, const nlohmann::json& args,
                               const nlohmann::json& result, std::string_view why) const {
  try {
    std::string text;
    append_compact_json(text, args);
    record_text(call, text, result, &why);
  } catch (...) {
  }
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

std::vector<nlohmann::json> Journal::read_calls(std::string_view call,
                                                std::string_view containing) const {
  // Every line names its call as "call":"...": lines without that text are not this call.
  const std::string key = "\"call\":" + nlohmann::json(call).dump();
  std::vector<nlohmann::json> out;
  std::ifstream in(path_);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(key) == std::string::npos) continue;
    if (!containing.empty() && line.find(containing) == std::string::npos) continue;
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded() && j.is_object() && j.value("call", "") == call)
      out.push_back(std::move(j));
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
