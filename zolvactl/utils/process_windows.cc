// Windows side of process.h: the program started with CreateProcess, its output read from a
// pipe, and the process list from a toolhelp snapshot.
#include <fmt/format.h>

#include "w32/files.h"
#include "w32/mutex.h"
#include "w32/process.h"
#include "w32/toolhelp.h"
#include "zolvactl/utils/process.h"

namespace zolvactl {
namespace {

// One argument in the form the C runtime's command-line parser gives back unchanged: quoted
// when it holds a space, a tab or a quote (or is empty), backslashes before a quote doubled.
std::string Quoted(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(2 * backslashes, '\\');
  return out + "\"";
}

std::string ErrorText(w32::DWORD error) {
  return fmt::format("Windows error {}", error);
}

}  // namespace

ProgramOutput RunProgram(const std::vector<std::string>& argv, OutputStreams streams) {
  ProgramOutput result;
  if (argv.empty()) {
    result.err = Error::Plain("no program to run");
    return result;
  }
  auto fail = [&](w32::DWORD error) {
    result.err = Error::Plain(fmt::format("{}: {}", argv[0], ErrorText(error)));
    return result;
  };
  // The pipe's write end and the null device are inherited by the child alone.
  w32::SECURITY_ATTRIBUTES inherit{sizeof(w32::SECURITY_ATTRIBUTES), nullptr, w32::TRUE};
  w32::HANDLE read_end = nullptr, write_end = nullptr;
  if (!w32::CreatePipe(&read_end, &write_end, &inherit, 0)) return fail(w32::GetLastError());
  w32::SetHandleInformation(read_end, w32::HANDLE_FLAG_INHERIT, 0);
  w32::HANDLE null_in = w32::CreateFileA("NUL", w32::GENERIC_READ, w32::FILE_SHARE_READ, &inherit,
                                         w32::OPEN_EXISTING, 0, nullptr);
  w32::HANDLE null_err = w32::INVALID_HANDLE_VALUE;
  if (streams == OutputStreams::kStdoutOnly) {
    null_err = w32::CreateFileA("NUL", w32::GENERIC_WRITE, w32::FILE_SHARE_WRITE, &inherit,
                                w32::OPEN_EXISTING, 0, nullptr);
  }
  w32::STARTUPINFOA startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = w32::STARTF_USESTDHANDLES;
  startup.hStdInput = null_in;
  startup.hStdOutput = write_end;
  startup.hStdError = streams == OutputStreams::kCombined ? write_end : null_err;
  std::string command_line;
  for (const auto& a : argv) command_line += (command_line.empty() ? "" : " ") + Quoted(a);
  w32::PROCESS_INFORMATION process{};
  // A program name without a folder is looked up as Windows looks it up (the program's folder,
  // the system folders, PATH); ".exe" is added when the name has no extension.
  const bool started =
      w32::CreateProcessA(nullptr, command_line.data(), nullptr, nullptr, w32::TRUE,
                          w32::CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process);
  const w32::DWORD start_error = started ? 0 : w32::GetLastError();
  w32::CloseHandle(write_end);
  if (null_in != w32::INVALID_HANDLE_VALUE) w32::CloseHandle(null_in);
  if (null_err != w32::INVALID_HANDLE_VALUE) w32::CloseHandle(null_err);
  if (!started) {
    w32::CloseHandle(read_end);
    return fail(start_error);
  }
  char buffer[4096];
  w32::DWORD got = 0;
  while (w32::ReadFile(read_end, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    result.output.append(buffer, got);
  }
  w32::CloseHandle(read_end);
  w32::WaitForSingleObject(process.hProcess, w32::INFINITE);
  w32::DWORD status = 0;
  if (!w32::GetExitCodeProcess(process.hProcess, &status)) {
    const w32::DWORD error = w32::GetLastError();
    w32::CloseHandle(process.hThread);
    w32::CloseHandle(process.hProcess);
    return fail(error);
  }
  w32::CloseHandle(process.hThread);
  w32::CloseHandle(process.hProcess);
  // Windows has no signals: every end is an exit status.
  result.exit_status = static_cast<int>(status);
  if (status != 0) result.err = Error::Plain(fmt::format("exit status {}", status));
  return result;
}

std::optional<std::vector<std::string>> RunningProcessNames() {
  w32::HANDLE snapshot = w32::CreateToolhelp32Snapshot(w32::TH32CS_SNAPPROCESS, 0);
  if (snapshot == w32::INVALID_HANDLE_VALUE) return std::nullopt;
  std::vector<std::string> names;
  w32::PROCESSENTRY32 entry{};
  entry.dwSize = sizeof(entry);
  for (bool more = w32::Process32First(snapshot, &entry); more;
       more = w32::Process32Next(snapshot, &entry)) {
    names.emplace_back(entry.szExeFile);
  }
  w32::CloseHandle(snapshot);
  return names;
}

}  // namespace zolvactl
