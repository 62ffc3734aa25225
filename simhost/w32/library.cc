// The simulated system folder's libraries.
#include "w32/library.h"

#include <strings.h>

#include <cstring>

#include "simhost/machine/faults.h"
#include "simhost/w32/internal.h"
#include "w32/setupapi.h"

namespace w32 {
namespace {

// An exported name and its address. The name is not copied, so it must outlive the entry, as a
// string literal does.
struct Export {
  const char* name;
  FARPROC function;
};

// A loaded library is an ordinary entry of the handle table, so its HMODULE is a handle.
// find_as<Library> turns away handles of any other kind.
struct Library final : detail::Object {
  const char* kind() const override { return "library"; }
  std::string name;
  std::vector<Export> exports;
};

// Library names match in any case. An empty list means the library is unknown, which
// LoadLibraryExW reports as ERROR_MOD_NOT_FOUND.
std::vector<Export> exports_of(const std::string& name) {
  if (strcasecmp(name.c_str(), "newdev.dll") == 0)
    return {{"DiInstallDevice", reinterpret_cast<FARPROC>(&DiInstallDevice)}};
  return {};
}

// The file name of a path ("C:\Windows\System32\newdev.dll" -> "newdev.dll").
std::string base_name(const std::string& path) {
  // Accepts both separators; a path that ends in one gives an empty name, which matches no
  // library.
  const size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

HMODULE LoadLibraryExW(LPCWSTR name, HANDLE file, DWORD) {
  if (!name || file) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const std::string wanted = base_name(detail::narrow(name));
  if (auto m = detail::machine()) {
    // Asked before the name is looked up, so a fault can fail a known library too. Without a
    // machine this step is skipped and loading still works.
    if (auto hit = simhost::hit_fault(*m, "LoadLibraryExW", wanted)) {
      SetLastError(hit->error ? hit->error : ERROR_MOD_NOT_FOUND);
      return nullptr;
    }
  }
  auto exports = exports_of(wanted);
  if (exports.empty()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  auto lib = std::make_shared<Library>();
  lib->name = wanted;
  lib->exports = std::move(exports);
  SetLastError(ERROR_SUCCESS);
  return detail::add_handle(lib);
}

FARPROC GetProcAddress(HMODULE module, LPCSTR name) {
  auto lib = detail::find_as<Library>(module);
  if (!lib) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (!name) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  if (auto m = detail::machine()) {
    if (auto hit = simhost::hit_fault(*m, "GetProcAddress", name)) {
      SetLastError(hit->error ? hit->error : ERROR_PROC_NOT_FOUND);
      return nullptr;
    }
  }
  // Unlike library names, export names must match in case.
  for (const auto& e : lib->exports)
    if (std::strcmp(e.name, name) == 0) return e.function;
  SetLastError(ERROR_PROC_NOT_FOUND);
  return nullptr;
}

BOOL FreeLibrary(HMODULE module) {
  if (!detail::find_as<Library>(module)) return detail::fail(ERROR_INVALID_HANDLE);
  // Each load has its own handle, so others stay valid; addresses already fetched do too, being
  // functions of this program.
  detail::remove_handle(module);
  return TRUE;
}

}  // namespace w32
