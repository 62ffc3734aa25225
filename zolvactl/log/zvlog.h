// The tool's log: a console sink on standard error ("<coloured [LEVEL]> msg")
// and the rotating file zolvactl.log in the install folder's logs
// ("[2023-11-01 08:00:00.123] [INFO] zolvactl[4242] msg"), with a console
// level and a file level that start at info. Three loggers: console (no
// name), file and combined (both named "zolvactl[<pid>]"); the file logger is
// spdlog's default logger, so spdlog::info() writes to the file.
#pragma once

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <utility>

namespace zolvactl::zvlog {

inline constexpr uint64_t kMaxFileBytes = 100ull * 1024 * 1024;
inline constexpr size_t kMaxBackups = 7;

// The Windows path of the log file: ProgramFiles + "\Quorvantine\logs\zolvactl.log".
std::string LogFilePath();
// The level word in brackets: "[DEBUG]", "[INFO]", "[WARN]", "[ERROR]",
// "[FATAL]" (critical); other levels "[" + name padded to 5 + "]".
std::string levelToStr(spdlog::level::level_enum level);
// ANSI foreground code of a level on the console.
int levelToColor(spdlog::level::level_enum level);

// Builds the sinks, levels and loggers (first thing of the program entry).
// file_path overrides the log file's Linux path (tests).
void New(const std::string& file_path = "");
// Flushes the loggers.
void Free();

void SetConsoleLevel(spdlog::level::level_enum level);
void SetFileLevel(spdlog::level::level_enum level);
spdlog::level::level_enum ConsoleLevel();
spdlog::level::level_enum FileLevel();

std::shared_ptr<spdlog::logger> Console();
std::shared_ptr<spdlog::logger> File();
std::shared_ptr<spdlog::logger> Combined();

// One info line, the formatted message, to the file logger only.
template <class... T>
void FileInfof(fmt::format_string<T...> format, T&&... values) {
  if (auto logger = File()) logger->info(fmt::format(format, std::forward<T>(values)...));
}

}  // namespace zolvactl::zvlog
