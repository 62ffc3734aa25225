#include "zolvaserver/platform/os_exec.h"

#include <spdlog/spdlog.h>

#include <cstring>
#include <vector>

#include "simhost/w32/w32.h"

namespace zolva {

int os_exec(const std::string& command_line, std::string& output) {
  w32::SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.lpSecurityDescriptor = nullptr;
  sa.bInheritHandle = w32::TRUE;
  w32::HANDLE read_end = nullptr, write_end = nullptr;
  if (!w32::CreatePipe(&read_end, &write_end, &sa, 0)) {
    spdlog::error("Create stdout pipe pair failed.({})\n", w32::GetLastError());
    return -40;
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
    w32::DWORD error = w32::GetLastError();
    spdlog::debug("os_exec ({})\n", command_line);
    spdlog::error("os_exec launch failed. ({})\n", error);
    w32::CloseHandle(write_end);
    w32::CloseHandle(read_end);
    return -40;
  }
  w32::CloseHandle(write_end);
  output.clear();
  char chunk[64];
  for (;;) {
    w32::DWORD got = 0;
    if (!w32::ReadFile(read_end, chunk, sizeof chunk, &got, nullptr) || got == 0) break;
    output.append(chunk, strnlen(chunk, got));
  }
  w32::WaitForSingleObject(pi.hProcess, w32::INFINITE);
  w32::CloseHandle(pi.hProcess);
  w32::CloseHandle(pi.hThread);
  w32::CloseHandle(read_end);
  return 0;
}

}  // namespace zolva
