/*
 * Loads one DLL in the constructor, keeps either its module handle or the load error, and frees it
 * in the destructor, so pointers from find() must not be used after the object is gone.
 */
#include "zolvaserver/platform/library.h"

#include <string>

#include "w32/files.h"
#include "w32/library.h"

namespace zolva::platform {

LoadedLibrary::LoadedLibrary(const char* file_name) {
  const std::string narrow(file_name);
  const w32::wstring wide(narrow.begin(), narrow.end());  // file names of ASCII letters
  w32::HMODULE module = w32::LoadLibraryExW(
      wide.c_str(), nullptr,
      w32::LOAD_LIBRARY_SEARCH_APPLICATION_DIR | w32::LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) {
    // Read at once, before another call can replace the thread's last error.
    error_ = w32::GetLastError();
    return;
  }
  module_ = module;
}

LoadedLibrary::~LoadedLibrary() {
  if (module_ != nullptr) w32::FreeLibrary(static_cast<w32::HMODULE>(module_));
}

void* LoadedLibrary::find(const char* name) const {
  if (module_ == nullptr) return nullptr;
  return reinterpret_cast<void*>(w32::GetProcAddress(static_cast<w32::HMODULE>(module_), name));
}

}  // namespace zolva::platform
