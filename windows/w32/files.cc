// The Windows side of native_path (files.h): Windows paths are what the libraries open.
#include "windows/w32/files.h"

namespace w32 {

std::string native_path(const std::string& windows_path) {
  return windows_path;
}

std::string native_program_path(const std::string& windows_path) {
  return windows_path;
}

}  // namespace w32
