// The Windows side of ScratchFolder (zolvaserver/platform/testing/scratch_folder.h): a fresh
// folder in the temporary folder and a registry key, each named by the process id and a counter,
// removed at the end.
#include "zolvaserver/platform/testing/scratch_folder.h"

#include <windows.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>

namespace zolva::testing {

// Empty because folder_ is all that the code here keeps.
struct ScratchFolder::Place {};

ScratchFolder::ScratchFolder() {
  // Atomic, so objects made at once on several threads get different numbers; the process id
  // separates programs running side by side.
  static std::atomic<unsigned> counter{0};
  char temp[MAX_PATH + 1] = {0};
  const DWORD n = GetTempPathA(sizeof temp, temp);
  // A result above MAX_PATH is the size the buffer would have needed, not a length written.
  if (n == 0 || n > MAX_PATH) throw std::runtime_error("no temporary folder");
  folder_ = std::string(temp) + "zolva-test-" + std::to_string(GetCurrentProcessId()) + "-" +
            std::to_string(counter.fetch_add(1));
  if (!CreateDirectoryA(folder_.c_str(), nullptr))
    throw std::runtime_error("cannot make " + folder_ + ": " + std::to_string(GetLastError()));
  // Added after the folder is made, so that a file name can be appended directly.
  folder_ += "\\";
}

ScratchFolder::~ScratchFolder() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
}

ScratchKey::ScratchKey() {
  static std::atomic<unsigned> counter{0};
  // Only the name is chosen here; no key is created.
  path_ = "SOFTWARE\\ZolvaTest-" + std::to_string(GetCurrentProcessId()) + "-" +
          std::to_string(counter.fetch_add(1));
}

ScratchKey::~ScratchKey() {
  RegDeleteTreeA(HKEY_LOCAL_MACHINE, path_.c_str());
}

struct ScratchService::Place {};

ScratchService::ScratchService() {
  static std::atomic<unsigned> counter{0};
  name_ = "ZolvaTest-" + std::to_string(GetCurrentProcessId()) + "-" +
          std::to_string(counter.fetch_add(1));
}

ScratchService::~ScratchService() {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (manager == nullptr) return;
  // A test that registered no service under the name fails to open it, and nothing is deleted.
  if (SC_HANDLE service = OpenServiceA(manager, name_.c_str(), DELETE)) {
    // This only marks the service for deletion; it goes once it has stopped and its handles are
    // closed.
    DeleteService(service);
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
}

}  // namespace zolva::testing
