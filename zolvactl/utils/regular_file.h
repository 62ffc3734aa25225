// Files the tool reads or appends to by their native path (the localisation file, a key file,
// its log), opened without waiting and used only when they are regular files: a pipe without
// a writer (or reader) would hold every run, and a device such as /dev/zero would flood it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "zolvaserver/common/file_limits.h"

namespace zolvactl::zvutils {

// The most ReadRegularFile takes unless told otherwise: the service's limit of the same reads.
inline constexpr uint64_t kMaxRegularFileBytes = zolva::kMaxReadFileBytes;

struct RegularFileRead {
  enum Failure { kNone, kOpen, kNotRegular, kTooLarge, kRead };
  Failure failed = kNone;
  int error = 0;     // errno of kOpen and kRead
  std::string text;  // the whole file when failed is kNone
};

// Reads the whole of a regular file of at most `limit` bytes (counted as it is read, so a file
// that grows meanwhile is refused too).
RegularFileRead ReadRegularFile(const std::string& path, uint64_t limit = kMaxRegularFileBytes);

// Opens a regular file for writing at its end ("ab", the position at the end), or emptied ("wb")
// with `truncate`; a
// missing file is created (0644). nullptr with errno set when it cannot be opened, EINVAL when
// the name holds something else than a regular file (a pipe, a device, a folder).
std::FILE* OpenRegularFileForWriting(const std::string& path, bool truncate);

// Opens the file a command's output goes to (`list event -o`): created (0600) when missing, a
// regular file emptied; a device (a terminal, /dev/null) is written as it is. Never waits and
// never writes into the kernel: a pipe that no process reads, a folder, and a file of the
// proc or sys file systems (/proc/self/mem) are refused. The descriptor (blocking again), or -1
// with `why` set to the reason.
int OpenOutputFile(const std::string& path, std::string* why);

}  // namespace zolvactl::zvutils
