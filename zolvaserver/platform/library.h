// A library of the machine loaded at run time, and its entry points looked up by name: the
// vendor's GPU libraries, which a machine without the vendor's driver does not have. Only the
// program's own folder and the system folder are searched (never the current folder or PATH,
// from which anyone could plant a library of that name).
#pragma once

#include <cstdint>

namespace zolva::platform {

class LoadedLibrary {
 public:
  explicit LoadedLibrary(const char* file_name);
  ~LoadedLibrary();
  LoadedLibrary(const LoadedLibrary&) = delete;
  LoadedLibrary& operator=(const LoadedLibrary&) = delete;

  bool loaded() const { return module_ != nullptr; }
  // The Windows error of the load (126, ERROR_MOD_NOT_FOUND, when the file is not there); 0
  // once loaded.
  uint32_t error() const { return error_; }
  // The entry point, nullptr when the library has none of that name (or is not loaded).
  void* find(const char* name) const;

 private:
  void* module_ = nullptr;
  uint32_t error_ = 0;
};

}  // namespace zolva::platform
