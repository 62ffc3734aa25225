/*
 * Sets up logging for the whole process: two sinks, each with its own level, and three loggers
 * that share them, so one level change reaches every logger on that sink. New() has to run first,
 * because the loggers are null until then. A line goes through its logger, then the sink's level
 * check, then a formatter that lays out the text. The file side touches the disk only once a line
 * has passed that check.
 */
#include "zolvactl/log/zvlog.h"

#include <fmt/chrono.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <unistd.h>

#include <array>
#include <ctime>

#include "zolvactl/log/rotating_file.h"
#include "zolvactl/utils/host_paths.h"

namespace zolvactl::zvlog {

// Not static: the tool's log file, below the Program Files folder of the machine.
extern const char* const kLogFileTail;
const char* const kLogFileTail = "\\Quorvantine\\logs\\zolvactl.log";

namespace {

// The pointers are null until New() fills them, which is why Free() and the level functions test
// them before use.
struct State {
  std::shared_ptr<spdlog::sinks::sink> console_sink;
  std::shared_ptr<spdlog::sinks::sink> file_sink;
  std::shared_ptr<spdlog::logger> console, file, combined;
  // Built once at start: ESC "[" code "m" level-text ESC "[0m".
  std::array<std::string, spdlog::level::n_levels> colored;
};

// Never destroyed: gRPC threads may still log while the process exits.
State& state() {
  // Initialisation of a local static is thread-safe, so several threads may make the first call
  // and still share one State.
  static State* s = new State;
  return *s;
}

// "<coloured level> <message>\n"
class ConsoleFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    // The level's number is the index. New() fills an entry for every level, so no colour text is
    // built while a line is being logged.
    const std::string& level = state().colored[size_t(msg.level)];
    dest.append(level.data(), level.data() + level.size());
    dest.push_back(' ');
    dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
    dest.push_back('\n');
  }
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<ConsoleFormatter>();
  }
};

// "[YYYY-MM-DD HH:MM:SS.mmm] [LEVEL] <name> <message>\n" in local time.
class FileFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    // Splits the time into whole seconds for the calendar fields and a remainder for the
    // milliseconds: 08:00:00.123 gives 08:00:00 and 123.
    auto seconds = std::chrono::time_point_cast<std::chrono::seconds>(msg.time);
    int millis =
        int(std::chrono::duration_cast<std::chrono::milliseconds>(msg.time - seconds).count());
    std::time_t t = std::chrono::system_clock::to_time_t(seconds);
    std::tm local{};
    // localtime_r fills the caller's struct, so threads formatting at the same moment don't share
    // a buffer.
    localtime_r(&t, &local);
    // The level text brings its own brackets, so the pattern puts none around it.
    fmt::format_to(std::back_inserter(dest), "[{:%Y-%m-%d %H:%M:%S}.{:03}] {} {} ", local, millis,
                   levelToStr(msg.level),
                   std::string_view(msg.logger_name.data(), msg.logger_name.size()));
    dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
    dest.push_back('\n');
  }
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<FileFormatter>();
  }
};

// The log file, found and opened at the first line written to it: a run that logs nothing (the
// help texts) asks nothing of the machine, so it says nothing about a missing one.
class DeferredFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit DeferredFileSink(std::string path) : path_(std::move(path)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (!opened_) {
      // Set before the attempt, so a failed path lookup is not repeated for each later line; those
      // lines are dropped. The base class holds its mutex while this runs, so opened_ and file_
      // need no lock of their own.
      opened_ = true;
      // A path given to New() wins; only an empty one leads to the lookup on the machine.
      if (path_.empty()) path_ = NativeProgramFilesPath(kLogFileTail);
      if (!path_.empty()) {
        file_ = std::make_unique<RotatingFileSink>(path_, kMaxFileBytes, kMaxBackups);
        // The inner sink receives the raw message, not finished text, so it needs a formatter of
        // its own.
        file_->set_formatter(std::make_unique<FileFormatter>());
      }
    }
    if (file_) file_->log(msg);  // none: no machine to log into
  }
  void flush_() override {
    if (file_) file_->flush();
  }

 private:
  std::string path_;
  bool opened_ = false;
  std::unique_ptr<RotatingFileSink> file_;
};

}  // namespace

std::string LogFilePath() {
  // Needs no separator, as the tail begins with a backslash.
  return ProgramFilesDir() + kLogFileTail;
}

std::string levelToStr(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::debug:
      return "[DEBUG]";
    case spdlog::level::info:
      return "[INFO]";
    case spdlog::level::warn:
      return "[WARN]";
    case spdlog::level::err:
      return "[ERROR]";
    case spdlog::level::critical:
      return "[FATAL]";
    default: {
      std::string name(spdlog::level::to_string_view(level).data(),
                       spdlog::level::to_string_view(level).size());
      // The cast matters because toupper is undefined for negative char values.
      for (char& c : name) c = char(std::toupper(static_cast<unsigned char>(c)));
      // Short names are filled with spaces on the right: "trace" gives "[TRACE]", "off" gives
      // "[OFF  ]".
      return fmt::format("[{:<5}]", name);
    }
  }
}

int levelToColor(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::debug:
      return 35;
    case spdlog::level::info:
      return 32;
    case spdlog::level::warn:
      return 33;
    // Red covers error and critical, and also the levels without a case, such as trace.
    default:
      return 31;
  }
}

void New(const std::string& file_path) {
  State& s = state();
  for (int l = 0; l < spdlog::level::n_levels; ++l) {
    auto level = spdlog::level::level_enum(l);
    s.colored[size_t(l)] = fmt::format("\x1b[{}m{}\x1b[0m", levelToColor(level), levelToStr(level));
  }
  // The _mt sink locks around each write, which the console and combined loggers rely on because
  // both write through it.
  s.console_sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  s.console_sink->set_formatter(std::make_unique<ConsoleFormatter>());
  s.console_sink->set_level(spdlog::level::info);
  s.file_sink = std::make_shared<DeferredFileSink>(file_path);
  s.file_sink->set_formatter(std::make_unique<FileFormatter>());
  s.file_sink->set_level(spdlog::level::info);

  std::string name = fmt::format("zolvactl[{}]", getpid());
  s.console = std::make_shared<spdlog::logger>("", s.console_sink);
  s.file = std::make_shared<spdlog::logger>(name, s.file_sink);
  s.combined =
      std::make_shared<spdlog::logger>(name, spdlog::sinks_init_list{s.console_sink, s.file_sink});
  for (auto& logger : {s.console, s.file, s.combined}) {
    logger->set_level(spdlog::level::trace);  // the sinks hold the two level settings
    // Flushes after every line, so a line is not left in a buffer if the process ends without
    // reaching Free().
    logger->flush_on(spdlog::level::trace);
    // spdlog's default handler prints logging errors to standard error, where they would mix with
    // the console lines; this one drops them.
    logger->set_error_handler([](const std::string&) {});
  }
  spdlog::set_default_logger(s.file);
}

void Free() {
  // Sinks and loggers stay in place, so logging still works afterwards.
  State& s = state();
  for (auto& logger : {s.console, s.file, s.combined}) {
    if (logger) logger->flush();
  }
}

void SetConsoleLevel(spdlog::level::level_enum level) {
  // Has no effect before New(), which also sets both levels back to info; call it afterwards.
  if (state().console_sink) state().console_sink->set_level(level);
}

void SetFileLevel(spdlog::level::level_enum level) {
  if (state().file_sink) state().file_sink->set_level(level);
}

spdlog::level::level_enum ConsoleLevel() {
  return state().console_sink ? state().console_sink->level() : spdlog::level::info;
}

spdlog::level::level_enum FileLevel() {
  return state().file_sink ? state().file_sink->level() : spdlog::level::info;
}

std::shared_ptr<spdlog::logger> Console() {
  return state().console;
}
std::shared_ptr<spdlog::logger> File() {
  return state().file;
}
std::shared_ptr<spdlog::logger> Combined() {
  return state().combined;
}

}  // namespace zolvactl::zvlog
