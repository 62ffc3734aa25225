// Windows side of file_match.h: FindFirstFile and FindNextFile over the pattern.
#include "w32/files.h"
#include "zolvactl/utils/file_match.h"

namespace zolvactl::zvutils {

bool OneFileMatches(const std::string& pattern) {
  w32::WIN32_FIND_DATAA data{};
  w32::HANDLE find = w32::FindFirstFileA(pattern.c_str(), &data);
  if (find == w32::INVALID_HANDLE_VALUE) return false;
  const bool more = w32::FindNextFileA(find, &data);
  w32::FindClose(find);
  return !more;
}

}  // namespace zolvactl::zvutils
