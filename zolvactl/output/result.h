// How every command reports its outcome: one result line on standard error
// ("Create drive group successfully." or "... failed: <message>"), then either
// the command's detailed output on standard output (its printer, default
// format) or one JSON envelope on standard output (--format json).
#pragma once

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "zolvactl/cli/command.h"
#include "zolvactl/output/errors.h"
#include "zolvactl/output/json_text.h"

namespace zolvactl::zvoutput {

// The result envelope. Only ErrorCode, ErrorMessage and Result go into JSON.
struct CommandResult {
  std::string Command;        // the parent's name, first letter in capitals
  std::string ComponentType;  // the command's name, "_" written as " "
  std::string ComponentName;
  uint32_t ErrorCode = 0;
  std::string ErrorMessage;
  std::optional<Json> Result;  // null when absent
};

CommandResult MakeCommandResult(const cli::Command& cmd, const Error& err);
// "{Command} {ComponentType}[ {name}] successfully." or "... failed: {message}".
std::string ResultLine(const cli::Command& cmd, const Error& err, const std::string& name);
// The JSON document of an envelope (without the final line end).
std::string EnvelopeJson(const CommandResult& result);
// Whether the settings store holds "json" for the output format.
bool JsonFormat();

// Writes what standard output holds; throws std::system_error with the reason when it cannot
// be written (a full disk), as the printing functions do: the run ends with that reason.
void FlushOutput();

// The core of OutputCommandResult: result line, then the JSON envelope or the printer.
void OutputCommandResultRaw(const cli::Command& cmd, const Error& err,
                            const std::optional<Json>& result,
                            const std::function<void()>& printer);

// With --format json, writes the envelope of a failed run (Result null) unless this run has
// written one already: every failure answers with its code and message, also where the
// command printed only its short result line.
void OutputFailureEnvelope(const cli::Command& cmd, const Error& err);

// Outcome without result or printer.
inline void OutputCommandResult(const cli::Command& cmd, const Error& err) {
  OutputCommandResultRaw(cmd, err, std::nullopt, nullptr);
}

// Outcome with a result record (anything with a to_json for Json) and the
// printer that writes it in the default format.
template <class T>
void OutputCommandResult(cli::Command& cmd, const Error& err, const T& result,
                         void (*printer)(cli::Command&, const T&)) {
  // The result's JSON is built for the JSON format only (the default format prints the result
  // itself); a null value stands for it otherwise.
  Json json = JsonFormat() ? Json(result) : Json();
  OutputCommandResultRaw(
      cmd, err, std::move(json),
      printer ? std::function<void()>([&] { printer(cmd, result); }) : std::function<void()>());
}

// One short result line with a component name; never JSON. Returns err.
Error PrintCommandResultName(const cli::Command& cmd, const Error& err, const std::string& name);
template <class... T>
Error PrintCommandResult(const cli::Command& cmd, const Error& err,
                         fmt::format_string<T...> name_format, T&&... values) {
  return PrintCommandResultName(cmd, err, fmt::format(name_format, std::forward<T>(values)...));
}

// A status error of code 3, 1 or 9 from the message, printed as a result line
// without a component name, and returned.
template <class... T>
Error PrintSyntaxError(const cli::Command& cmd, fmt::format_string<T...> format, T&&... values) {
  return PrintCommandResultName(
      cmd, Error::Status(kCodeSyntax, fmt::format(format, std::forward<T>(values)...)), "");
}
template <class... T>
Error PrintOperationCanceled(const cli::Command& cmd, fmt::format_string<T...> format,
                             T&&... values) {
  return PrintCommandResultName(
      cmd, Error::Status(kCodeCanceled, fmt::format(format, std::forward<T>(values)...)), "");
}
template <class... T>
Error PrintGeneralError(const cli::Command& cmd, fmt::format_string<T...> format, T&&... values) {
  return PrintCommandResultName(
      cmd, Error::Status(kCodeGeneral, fmt::format(format, std::forward<T>(values)...)), "");
}

// One failed object of a command that acts on several ids.
struct FailedIdStatus {
  uint32_t Id = 0;
  uint32_t ErrorCode = 0;
  std::string ErrorMessage;
};
void to_json(Json& json, const FailedIdStatus& status);

}  // namespace zolvactl::zvoutput
