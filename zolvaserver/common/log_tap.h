// Test support: catching what the default spdlog logger writes, safely beside threads that log.
//
// Swapping the default logger for a capturing one and back is not safe while other threads
// log: `spdlog::info(...)` reads the default logger's raw pointer without a lock, so a thread
// that read it just before the swap back writes through a logger that has been freed. Here one
// default logger is installed at the first tap and stays for the rest of the program (it is never
// freed); its sink hands each message to the innermost tap that is open, or, with none open, to
// the logger that was the default before.
#pragma once

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace zolva::testing {

class LogTap;

namespace log_tap_detail {

class Route final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  static Route& instance() {
    // Never destroyed (the route and its logger hold each other): threads may still log while
    // the program's statics are torn down.
    static Route* const route = [] {
      std::shared_ptr<Route> self(new Route);
      self->logger_ = std::make_shared<spdlog::logger>("zolva_log_tap", self);
      return self.get();
    }();
    return *route;
  }

  void open(LogTap* tap, spdlog::level::level_enum level) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (spdlog::default_logger_raw() != logger_.get()) {
      // First tap, or someone installed a default of their own since: forward to that one.
      previous_ = spdlog::default_logger();
      spdlog::set_default_logger(logger_);
    }
    taps_.emplace_back(tap, level);
    update_level_locked();
  }

  void close(LogTap* tap) {
    std::lock_guard<std::mutex> lock(mutex_);
    taps_.erase(
        std::remove_if(taps_.begin(), taps_.end(), [tap](const auto& t) { return t.first == tap; }),
        taps_.end());
    update_level_locked();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {
    if (taps_.empty() && previous_) previous_->flush();
  }

 private:
  Route() = default;

  void update_level_locked() {
    auto level = previous_ ? previous_->level() : spdlog::level::info;
    for (const auto& t : taps_) level = std::min(level, t.second);
    logger_->set_level(level);
  }

  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::logger> previous_;
  std::vector<std::pair<LogTap*, spdlog::level::level_enum>> taps_;
};

}  // namespace log_tap_detail

// While alive, the default logger's messages from `level` up come here (and nowhere else; an
// inner tap opened later takes them over until it closes).
class LogTap {
 public:
  struct Entry {
    spdlog::level::level_enum level;
    std::string text;
    // "<level> <text>", the level by its full name.
    std::string line() const {
      const auto name = spdlog::level::to_string_view(level);
      return std::string(name.data(), name.size()) + " " + text;
    }
  };

  explicit LogTap(spdlog::level::level_enum level = spdlog::level::trace) {
    log_tap_detail::Route::instance().open(this, level);
  }
  ~LogTap() { log_tap_detail::Route::instance().close(this); }
  LogTap(const LogTap&) = delete;
  LogTap& operator=(const LogTap&) = delete;

  std::vector<Entry> entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
  }
  // Every message as "<level> <text>" followed by a line end (the level's full name).
  std::string text() const {
    std::string out;
    for (const auto& e : entries()) out.append(e.line()).append("\n");
    return out;
  }

 private:
  friend class log_tap_detail::Route;
  void add(spdlog::level::level_enum level, const spdlog::string_view_t& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back({level, std::string(text.data(), text.size())});
  }

  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

// The tests' log capture: a tap from `level` up, its messages as one text in one of three line
// forms, and the questions the tests ask of them. Each test folder names the level and form it
// reads once (`LogCapture` there) instead of writing a capture of its own.
class CapturedLog {
 public:
  enum class Form {
    kLevelName,  // "<level> <text>" (the level's full name)
    kBracketed,  // "[<level>] <text>"
    kTextOnly,   // "<text>"
  };
  explicit CapturedLog(spdlog::level::level_enum level = spdlog::level::debug,
                       Form form = Form::kLevelName)
      : tap_(level), form_(form) {}

  // Every message in the capture's form, each followed by a line end.
  std::string text() const {
    std::string out;
    for (const auto& e : tap_.entries()) {
      const auto name = spdlog::level::to_string_view(e.level);
      switch (form_) {
        case Form::kLevelName:
          out.append(name.data(), name.size()).append(" ");
          break;
        case Form::kBracketed:
          out.append("[").append(name.data(), name.size()).append("] ");
          break;
        case Form::kTextOnly:
          break;
      }
      out.append(e.text).append("\n");
    }
    return out;
  }
  // Whether text() holds `part`.
  bool contains(const std::string& part) const { return text().find(part) != std::string::npos; }
  bool has(const std::string& part) const { return contains(part); }
  // The texts of the messages written at `level`, in order.
  std::vector<std::string> at(spdlog::level::level_enum level) const {
    std::vector<std::string> out;
    for (const auto& e : tap_.entries())
      if (e.level == level) out.push_back(e.text);
    return out;
  }
  // How many messages at `level` contain `part`.
  size_t count(spdlog::level::level_enum level, const std::string& part) const {
    size_t n = 0;
    for (const auto& text : at(level)) n += text.find(part) != std::string::npos;
    return n;
  }
  void clear() { tap_.clear(); }

 private:
  LogTap tap_;
  Form form_;
};

inline void log_tap_detail::Route::sink_it_(const spdlog::details::log_msg& msg) {
  if (!taps_.empty()) {
    const auto& [tap, level] = taps_.back();
    if (msg.level >= level) tap->add(msg.level, msg.payload);
    return;
  }
  if (!previous_ || !previous_->should_log(msg.level)) return;
  for (const auto& sink : previous_->sinks()) {
    if (sink->should_log(msg.level)) sink->log(msg);
  }
}

}  // namespace zolva::testing
