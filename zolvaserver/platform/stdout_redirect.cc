/*
 * Appends a dated banner to the log file and installs that file as the process's standard output
 * handle. print_stdout shares no object with the class: it looks the handle up on every call, so
 * text goes to whatever is installed at that moment.
 */
#include "zolvaserver/platform/stdout_redirect.h"

#include <ctime>

#include "w32/w32.h"
#include "zolvaserver/platform/paths.h"

namespace zolva {

StdoutRedirect::StdoutRedirect() : path_(get_stdout_log_path()) {
  handle_ = w32::CreateFileA(path_.c_str(), w32::GENERIC_READ | w32::GENERIC_WRITE,
                             w32::FILE_SHARE_READ, nullptr, w32::OPEN_ALWAYS, 0, nullptr);
  char banner[256];
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  size_t n = std::strftime(banner, sizeof banner, "========[%Y-%m-%d.%X]========\n", &local);
  if (handle_ != w32::INVALID_HANDLE_VALUE) {
    w32::LONG high = 0;
    // OPEN_ALWAYS opens an existing log with the pointer at its start, so without this seek the
    // banner would overwrite the oldest lines.
    w32::SetFilePointer(handle_, 0, &high, w32::FILE_END);
    w32::DWORD wrote = 0;
    w32::WriteFile(handle_, banner, static_cast<w32::DWORD>(n), &wrote, nullptr);
  }
  w32::SetStdHandle(w32::STD_OUTPUT_HANDLE, handle_);
}

StdoutRedirect::~StdoutRedirect() {
  if (handle_ != w32::INVALID_HANDLE_VALUE) w32::CloseHandle(handle_);
}

void print_stdout(const std::string& text) {
  w32::HANDLE out = w32::GetStdHandle(w32::STD_OUTPUT_HANDLE);
  if (out == w32::INVALID_HANDLE_VALUE || out == nullptr) return;
  w32::DWORD wrote = 0;
  w32::WriteFile(out, text.data(), static_cast<w32::DWORD>(text.size()), &wrote, nullptr);
}

}  // namespace zolva
