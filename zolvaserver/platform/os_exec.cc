/*
 * Runs a command line as a hidden child process and collects what it writes to standard output.
 * Both entry points share run_child, which creates the pipe, launches the child, drains the pipe,
 * waits and closes the handles. They differ only in passing an exit code pointer: without one, a
 * child that ran gives 0 whatever it reported.
 */
#include "zolvaserver/platform/os_exec.h"

#include <spdlog/spdlog.h>

#include <cstring>
#include <vector>

#include "w32/w32.h"
#include "zolvaserver/platform/error_domain.h"

namespace zolva {

namespace {

// The steps of both forms; with a non-null exit_code the child's exit code is read before its
// handles are closed.
int run_child(const std::string& command_line, std::string& output, uint32_t* exit_code) {
  w32::SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.lpSecurityDescriptor = nullptr;
  // The child receives the pipe's write end by inheritance, so the pipe must be created
  // inheritable.
  sa.bInheritHandle = w32::TRUE;
  w32::HANDLE read_end = nullptr, write_end = nullptr;
  if (!w32::CreatePipe(&read_end, &write_end, &sa, 0)) {
    spdlog::error("Create stdout pipe pair failed.({})\n", w32::GetLastError());
    return -kEspawn;
  }
  w32::STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = w32::STARTF_USESTDHANDLES | w32::STARTF_USESHOWWINDOW;
  si.wShowWindow = w32::SW_HIDE;
  si.hStdOutput = write_end;
  si.hStdInput = nullptr;
  si.hStdError = nullptr;
  w32::PROCESS_INFORMATION pi{};
  std::vector<char> line(command_line.begin(), command_line.end());
  line.push_back('\0');  // CreateProcessA may write into its command line
  if (!w32::CreateProcessA(nullptr, line.data(), &sa, nullptr, w32::TRUE, 0, nullptr, nullptr, &si,
                           &pi)) {
    // Read at once, because the logging and closing below may change the last error.
    w32::DWORD error = w32::GetLastError();
    spdlog::debug("os_exec ({})\n", command_line);
    spdlog::error("os_exec launch failed. ({})\n", error);
    w32::CloseHandle(write_end);
    w32::CloseHandle(read_end);
    return -kEspawn;
  }
  // Our copy must be closed before reading: while it is open the pipe never reports its end and
  // the loop would not finish.
  w32::CloseHandle(write_end);
  output.clear();
  char chunk[64];
  for (;;) {
    w32::DWORD got = 0;
    if (!w32::ReadFile(read_end, chunk, sizeof chunk, &got, nullptr) || got == 0) break;
    output.append(chunk, strnlen(chunk, got));
  }
  // Waiting comes after draining, since a child blocked on a full pipe would never end.
  const w32::DWORD waited = w32::WaitForSingleObject(pi.hProcess, w32::INFINITE);
  int rc = 0;
  if (exit_code) {
    // Only an ended child has an exit code (a code of 259 then is the child's own).
    w32::DWORD code = 0;
    if (waited != w32::WAIT_OBJECT_0 || !w32::GetExitCodeProcess(pi.hProcess, &code)) {
      spdlog::error("os_exec exit code unavailable ({})", w32::GetLastError());
      rc = -kEspawn;
    } else {
      *exit_code = code;
    }
  }
  w32::CloseHandle(pi.hProcess);
  w32::CloseHandle(pi.hThread);
  w32::CloseHandle(read_end);
  return rc;
}

}  // namespace

ErrnoResult os_exec(const std::string& command_line, std::string& output) {
  return run_child(command_line, output, nullptr);
}

ErrnoResult os_exec_status(const std::string& command_line, std::string& output,
                           uint32_t& exit_code) {
  return run_child(command_line, output, &exit_code);
}

}  // namespace zolva
