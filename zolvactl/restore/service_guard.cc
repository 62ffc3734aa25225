/*
 * Walks a snapshot of the running processes until one carries the service's executable name,
 * compared exactly, letter case included.
 */
#include "zolvactl/restore/service_guard.h"

#include <cstring>

#include "w32/files.h"
#include "w32/toolhelp.h"
#include "zolvactl/client/client.h"

namespace zolvactl::restore {

bool ServiceProcessRuns() {
  w32::HANDLE snapshot = w32::CreateToolhelp32Snapshot(w32::TH32CS_SNAPPROCESS, 0);
  if (snapshot == w32::INVALID_HANDLE_VALUE) return false;
  w32::PROCESSENTRY32 entry{};
  // Process32First fails unless the size is set beforehand.
  entry.dwSize = sizeof entry;
  bool found = false;
  // Stops at the first match.
  for (w32::BOOL more = w32::Process32First(snapshot, &entry); more && !found;
       more = w32::Process32Next(snapshot, &entry)) {
    found = std::strcmp(entry.szExeFile, client::kServiceExeName) == 0;
  }
  w32::CloseHandle(snapshot);
  return found;
}

}  // namespace zolvactl::restore
