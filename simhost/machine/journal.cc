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
#include <charconv>
#include <ctime>
#include <fstream>
#include <stdexcept>

namespace simhost {
namespace {

// Text appended to a std::string or a JournalText alike.
template <class Out>
void put(Out& out, std::string_view s) {
  out.append(s.data(), s.data() + s.size());
}

template <class Out, class T>
void put_number(Out& out, T v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  put(out, std::string_view(buf, static_cast<size_t>(end - buf)));
}

// Appends the line's time, "2026-01-02T03:04:05.123456Z". The text of the second is kept per
// thread: most lines of a thread fall in the second of the one before.
template <class Out>
void put_now(Out& out) {
  struct Second {
    time_t at = -1;
    char text[32] = {};
    size_t size = 0;
  };
  thread_local Second second;
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec != second.at) {
    struct tm tm;
    gmtime_r(&ts.tv_sec, &tm);
    second.size = strftime(second.text, sizeof second.text, "%Y-%m-%dT%H:%M:%S", &tm);
    second.at = ts.tv_sec;
  }
  put(out, std::string_view(second.text, second.size));
  char micro[8] = {'.', '0', '0', '0', '0', '0', '0', 'Z'};
  long us = ts.tv_nsec / 1000;
  for (int i = 6; i >= 1; --i, us /= 10) micro[i] = static_cast<char>('0' + us % 10);
  put(out, std::string_view(micro, sizeof micro));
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

bool plain_text(std::string_view s) {
  for (const char c : s)
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  return true;
}

template <class Out>
void put_plain_string(Out& out, std::string_view s) {
  out.push_back('"');
  put(out, s);
  out.push_back('"');
}

// Appends s as a JSON string, as the compact dump writes it (defined below).
template <class Out>
void put_json_text(Out& out, std::string_view s);

// Appends v as the compact dump writes it. Containers, plain texts, integers and booleans are
// written here; any other value (a text that needs escaping, a floating-point number) is
// dumped on its own, which gives the same bytes as in a dump of the whole.
template <class Out>
void put_compact_json(Out& out, const nlohmann::json& v) {
  using value_t = nlohmann::json::value_t;
  switch (v.type()) {
    case value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : v.get_ref<const nlohmann::json::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        put_json_text(out, key);
        out.push_back(':');
        put_compact_json(out, member);
      }
      out.push_back('}');
      return;
    }
    case value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : v.get_ref<const nlohmann::json::array_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        put_compact_json(out, element);
      }
      out.push_back(']');
      return;
    }
    case value_t::string:
      put_json_text(out, v.get_ref<const std::string&>());
      return;
    case value_t::number_integer:
      put_number(out, v.get<int64_t>());
      return;
    case value_t::number_unsigned:
      put_number(out, v.get<uint64_t>());
      return;
    case value_t::boolean:
      put(out, v.get<bool>() ? "true" : "false");
      return;
    case value_t::null:
      put(out, "null");
      return;
    default:
      put(out, v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
}

// Appends s as a JSON string, as the compact dump writes it: ASCII text escaped here (the
// dump's escapes: \" \\ \b \f \n \r \t, \u00xx for other control characters), other text by
// the dump (UTF-8 checked, invalid sequences replaced).
template <class Out>
void put_json_text(Out& out, std::string_view s) {
  if (plain_text(s)) {
    put_plain_string(out, s);
    return;
  }
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      put(out, nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
      return;
    }
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  out.push_back('"');
  for (const char c : s) {
    switch (c) {
      case '"':
        put(out, "\\\"");
        break;
      case '\\':
        put(out, "\\\\");
        break;
      case '\b':
        put(out, "\\b");
        break;
      case '\f':
        put(out, "\\f");
        break;
      case '\n':
        put(out, "\\n");
        break;
      case '\r':
        put(out, "\\r");
        break;
      case '\t':
        put(out, "\\t");
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          put(out, "\\u00");
          out.push_back(kDigits[c >> 4]);
          out.push_back(kDigits[c & 15]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

template <class Out>
void put_hex(Out& out, const void* data, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const size_t at = out.size();
  out.resize(at + size * 2);
  char* d = out.data() + at;
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < size; ++i) {
    *d++ = kDigits[p[i] >> 4];
    *d++ = kDigits[p[i] & 15];
  }
}

// After the args of a line: `,"call":...,"pid":N,"result":`.
void put_head(JournalText& text, std::string_view call) {
  put(text, ",\"call\":");
  put_json_text(text, call);
  put(text, ",\"pid\":");
  put_number(text, journal_pid());
  put(text, ",\"result\":");
}

// After the result of a line: `,"time":"..."[,"violation":...]}` and the newline.
void put_tail(JournalText& text, const std::string_view* why) {
  put(text, ",\"time\":\"");
  put_now(text);
  text.push_back('"');
  if (why) {
    put(text, ",\"violation\":");
    put_json_text(text, *why);
  }
  put(text, "}\n");
}

}  // namespace

void append_compact_json(std::string& out, const nlohmann::json& v) {
  put_compact_json(out, v);
}
void append_compact_json(JournalText& out, const nlohmann::json& v) {
  put_compact_json(out, v);
}
void append_json_string(JournalText& out, std::string_view s) {
  put_json_text(out, s);
}
void append_hex(std::string& out, const void* data, size_t size) {
  put_hex(out, data, size);
}
void append_hex(JournalText& out, const void* data, size_t size) {
  put_hex(out, data, size);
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
  {
    // The file held is still the journal while it has a name and is not full: the journal is
    // moved away only when full (rotate), and a removed or replaced one has no name left. One
    // fstat, no walk of the path.
    std::lock_guard<std::mutex> g(mutex_);
    struct stat held;
    if (fd_ && ::fstat(*fd_, &held) == 0 && held.st_nlink > 0 &&
        static_cast<uint64_t>(held.st_size) < rotate_at_)
      return fd_;
  }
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

void Journal::write_line(const JournalText& text) const {
  auto fd = descriptor();
  if (!fd) return;
  ssize_t n;
  do {
    n = ::write(*fd, text.data(), text.size());
  } while (n < 0 && errno == EINTR);
}

// Every line is the dump of the object {"time", "pid", "call", "args", "result"
// [, "violation"]}: members in key order, no blanks, invalid UTF-8 replaced.
void Journal::record_line(std::string_view call, std::string_view args_json,
                          std::string_view result_json, const std::string_view* why) const {
  try {
    JournalText text;
    put(text, "{\"args\":");
    put(text, args_json);
    put_head(text, call);
    put(text, result_json);
    put_tail(text, why);
    write_line(text);
  } catch (...) {
    // The journal is an observer: it never fails the call it records.
  }
}

void Journal::record_text(std::string_view call, std::string_view args_json,
                          const nlohmann::json& result, const std::string_view* why) const {
  try {
    JournalText text;
    put(text, "{\"args\":");
    put(text, args_json);
    put_head(text, call);
    put_compact_json(text, result);
    put_tail(text, why);
    write_line(text);
  } catch (...) {
  }
}

void Journal::record(std::string_view call, const nlohmann::json& args,
                     const nlohmann::json& result) const {
  try {
    JournalText text;
    put(text, "{\"args\":");
    put_compact_json(text, args);
    put_head(text, call);
    put_compact_json(text, result);
    put_tail(text, nullptr);
    write_line(text);
  } catch (...) {
  }
}

void Journal::record_violation(std::string_view call, const nlohmann::json& args,
                               const nlohmann::json& result, std::string_view why) const {
  try {
    JournalText text;
    put(text, "{\"args\":");
    put_compact_json(text, args);
    put_head(text, call);
    put_compact_json(text, result);
    put_tail(text, &why);
    write_line(text);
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
  std::string out;
  append_hex(out, data, size);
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
