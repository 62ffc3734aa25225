// Windows side of regular_file.h: the file opened with CreateFile, sharing read, write and
// delete as the C runtime's fopen does, and used only when the handle is a disk file (not a
// pipe, a console or a device); a folder cannot be opened this way at all.
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "w32/errors.h"
#include "w32/files.h"
#include "zolvactl/utils/regular_file.h"

namespace zolvactl::zvutils {
namespace {

int ErrnoOf(w32::DWORD error) {
  switch (error) {
    case w32::ERROR_FILE_NOT_FOUND:
    case w32::ERROR_PATH_NOT_FOUND:
    case w32::ERROR_INVALID_NAME:
      return ENOENT;
    case w32::ERROR_ACCESS_DENIED:
      return EACCES;
    default:
      return EIO;
  }
}

// The descriptor of a regular file, or -1 with errno (EINVAL: not a regular file).
int OpenRegular(const std::string& path, w32::DWORD access, w32::DWORD disposition, int mode,
                bool* not_regular) {
  *not_regular = false;
  w32::HANDLE h = w32::CreateFileA(
      path.c_str(), access, w32::FILE_SHARE_READ | w32::FILE_SHARE_WRITE | w32::FILE_SHARE_DELETE,
      nullptr, disposition, w32::FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == w32::INVALID_HANDLE_VALUE) {
    errno = ErrnoOf(w32::GetLastError());
    return -1;
  }
  if (w32::GetFileType(h) != w32::FILE_TYPE_DISK) {
    *not_regular = true;
    w32::CloseHandle(h);
    errno = EINVAL;
    return -1;
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), mode | _O_BINARY);
  if (fd < 0) {
    w32::CloseHandle(h);
    errno = EMFILE;
  }
  return fd;
}

}  // namespace

RegularFileRead ReadRegularFile(const std::string& path, uint64_t limit) {
  RegularFileRead r;
  bool not_regular = false;
  const int fd = OpenRegular(path, w32::GENERIC_READ, w32::OPEN_EXISTING, _O_RDONLY, &not_regular);
  if (fd < 0) {
    r.failed = not_regular ? RegularFileRead::kNotRegular : RegularFileRead::kOpen;
    r.error = errno;
    return r;
  }
  char buf[65536];
  for (;;) {
    const int n = ::_read(fd, buf, sizeof buf);
    if (n < 0) {
      r.failed = RegularFileRead::kRead;
      r.error = errno;
      break;
    }
    if (n == 0) break;
    if (static_cast<uint64_t>(n) > limit - std::min<uint64_t>(limit, r.text.size())) {
      r.failed = RegularFileRead::kTooLarge;
      break;
    }
    r.text.append(buf, static_cast<size_t>(n));
  }
  ::_close(fd);
  if (r.failed != RegularFileRead::kNone) r.text.clear();
  return r;
}

std::FILE* OpenRegularFileForWriting(const std::string& path, bool truncate) {
  bool not_regular = false;
  const int fd =
      truncate ? OpenRegular(path, w32::GENERIC_WRITE, w32::CREATE_ALWAYS, _O_WRONLY, &not_regular)
               : OpenRegular(path, w32::FILE_APPEND_DATA, w32::OPEN_ALWAYS, _O_WRONLY | _O_APPEND,
                             &not_regular);
  if (fd < 0) return nullptr;
  std::FILE* file = ::_fdopen(fd, truncate ? "wb" : "ab");
  if (file == nullptr) {
    const int error = errno;
    ::_close(fd);
    errno = error;
    return nullptr;
  }
  // At the end, as fopen's "ab" leaves it (ftell tells the size).
  if (!truncate) std::fseek(file, 0, SEEK_END);
  return file;
}

int OpenOutputFile(const std::string& path, std::string* why) {
  // A folder cannot be opened for writing, and a pipe without a server is refused by
  // CreateFile itself, at once; a disk file is emptied, as an output file is on Linux.
  w32::HANDLE h = w32::CreateFileA(path.c_str(), w32::GENERIC_WRITE,
                                   w32::FILE_SHARE_READ | w32::FILE_SHARE_WRITE, nullptr,
                                   w32::CREATE_ALWAYS, w32::FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == w32::INVALID_HANDLE_VALUE) {
    *why = std::strerror(ErrnoOf(w32::GetLastError()));
    return -1;
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    w32::CloseHandle(h);
    *why = std::strerror(EMFILE);
  }
  return fd;
}

}  // namespace zolvactl::zvutils
