// Windows side of service_process.h: the system's process list (a toolhelp snapshot), whose
// entries name each process by its executable's file name ("zolva_server.exe").
#include <algorithm>
#include <cctype>

#include "w32/files.h"
#include "w32/toolhelp.h"
#include "zolvactl/client/service_process.h"

namespace zolvactl::client {
namespace {

// File names compare without regard to case on Windows.
bool same_name(const char* a, const std::string& b) {
  const std::string_view left(a);
  return left.size() == b.size() &&
         std::equal(left.begin(), left.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// One pass over the snapshot finds any process of that name: the likely owners need no asking
// of their own.
std::optional<bool> service_process_running(const std::string& wanted,
                                            const std::vector<uint32_t>&) {
  const std::string file_name = wanted + ".exe";
  w32::HANDLE snapshot = w32::CreateToolhelp32Snapshot(w32::TH32CS_SNAPPROCESS, 0);
  if (snapshot == w32::INVALID_HANDLE_VALUE) return std::nullopt;
  w32::PROCESSENTRY32 entry{};
  entry.dwSize = sizeof(entry);
  bool found = false;
  for (bool more = w32::Process32First(snapshot, &entry); more && !found;
       more = w32::Process32Next(snapshot, &entry)) {
    found = same_name(entry.szExeFile, file_name);
  }
  w32::CloseHandle(snapshot);
  return found;
}

}  // namespace zolvactl::client
