/*
 * Turns a command and its Error into the line on standard error and, in JSON format, the envelope
 * on standard output. MakeCommandResult feeds both forms, so their code and message agree.
 * Standard output is flushed before a result line is written, which keeps the two streams in order
 * on a shared terminal. The process-wide envelope_written flag stops OutputFailureEnvelope from
 * adding a second document.
 */
#include "zolvactl/output/result.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "zolvactl/utils/settings.h"
#include "zolvactl/utils/text.h"

namespace zolvactl::zvoutput {

CommandResult MakeCommandResult(const cli::Command& cmd, const Error& err) {
  CommandResult result;
  // A root command has no parent, so its Command stays empty.
  result.Command = cmd.parent() ? CapitalizeFirst(cmd.parent()->name()) : "";
  result.ComponentType = ReplaceAll(cmd.name(), "_", " ");
  auto [code, message] = ExtractCodeMessage(err);
  result.ErrorCode = code;
  result.ErrorMessage = message;
  return result;
}

std::string ResultLine(const cli::Command& cmd, const Error& err, const std::string& name) {
  CommandResult result = MakeCommandResult(cmd, err);
  std::string line = result.Command + " " + result.ComponentType;
  if (!name.empty()) line += " " + name;
  if (result.ErrorCode == kCodeSuccess) return line + " successfully.";
  return line + " failed: " + result.ErrorMessage;
}

std::string EnvelopeJson(const CommandResult& result) {
  Json envelope;
  envelope["ErrorCode"] = result.ErrorCode;
  envelope["ErrorMessage"] = result.ErrorMessage;
  // An absent result is written as null, so the Result key is present in both cases.
  envelope["Result"] = result.Result ? *result.Result : Json(nullptr);
  return JsonText(envelope);
}

namespace {

// Whether this run has written its JSON envelope (one run is one process and one command).
bool envelope_written = false;

}  // namespace

void FlushOutput() {
  if (std::fflush(stdout) != 0) throw std::system_error(errno, std::generic_category(), "stdout");
}

bool JsonFormat() {
  return settings::GetString("format", "default") == "json";
}

void OutputCommandResultRaw(const cli::Command& cmd, const Error& err,
                            const std::optional<Json>& result,
                            const std::function<void()>& printer) {
  FlushOutput();  // progress dots and earlier output come first
  fmt::print(stderr, "{}\n", ResultLine(cmd, err, ""));
  if (JsonFormat()) {
    CommandResult envelope = MakeCommandResult(cmd, err);
    envelope.Result = result;
    fmt::print(stdout, "{}\n", EnvelopeJson(envelope));
    FlushOutput();
    envelope_written = true;
    return;
  }
  // The printer depends on a result being given, not on success, so a command that failed in part
  // can still show its details.
  if (result && printer) printer();
  FlushOutput();
}

void OutputFailureEnvelope(const cli::Command& cmd, const Error& err) {
  if (!err || envelope_written || !JsonFormat()) return;
  // The text_only mark counts for the command itself and for any of its parents, so marking a
  // group covers the commands below it.
  for (const cli::Command* c = &cmd; c != nullptr; c = c->parent()) {
    if (c->def().text_only) return;
  }
  fmt::print(stdout, "{}\n", EnvelopeJson(MakeCommandResult(cmd, err)));
  FlushOutput();
  envelope_written = true;
}

Error PrintCommandResultName(const cli::Command& cmd, const Error& err, const std::string& name) {
  FlushOutput();
  // The line goes to standard error in JSON format too, and envelope_written stays untouched, so a
  // later failure envelope is still possible.
  fmt::print(stderr, "{}\n", ResultLine(cmd, err, name));
  return err;
}

void to_json(Json& json, const FailedIdStatus& status) {
  json = Json{
      {"Id", status.Id}, {"ErrorCode", status.ErrorCode}, {"ErrorMessage", status.ErrorMessage}};
}

}  // namespace zolvactl::zvoutput
