// Whole-file helpers over the narrow Windows file functions. Results are 0 or a negated Windows
// error number (-2 for a missing file), not the errno-style numbers of the other platform calls.
// No locks: each call opens and closes its own handle.
#pragma once

#include <cstdint>
#include <string>

#include "zolvaserver/common/file_limits.h"  // kMaxReadFileBytes, the default limit of the reads
#include "zolvaserver/platform/error_domain.h"

namespace zolva {

// Reads the whole file into content (emptied first). With trim, trailing blanks, tabs, carriage
// returns and line feeds are removed; leading white space stays. On a failed read, content keeps
// what was read before it. Only a regular file is read: the path is opened without waiting (a
// pipe without a writer never holds the caller) and anything else (a pipe, a device) is
// -ERROR_BAD_FILE_TYPE (-222); more than `limit` bytes is -ERROR_FILE_TOO_LARGE (-223).
WinResult read_file(const std::string& path, std::string& content, bool trim,
                    uint64_t limit = kMaxReadFileBytes);

// For a file that a library opens by its native path (the event store, a log, a description
// file): 0 when `native_path` names a regular file of at most `limit` bytes, -2 when nothing
// is there, -222 when it names something else (a pipe, a device, a folder; a link is
// followed), -223 when it is larger. Told from the file's status, without opening it.
WinResult check_regular_native_file(const std::string& native_path,
                                    uint64_t limit = kMaxReadFileBytes);

// Whether anything stands at `path`, a link included that leads nowhere (or round in a
// circle): such a link is no missing file, although opening it finds none.
bool path_entry_exists(const std::string& path);

// Creates or replaces the file with data. The data goes to a temporary file in the same folder,
// which is flushed and then renamed over the target, so a crash never leaves a partial file.
WinResult write_file(const std::string& path, const std::string& data);

// The replacement write_file makes, for callers that report a failure in their own words: the
// temporary file beside `path` is created (with the security descriptor `sddl` when given,
// e.g. owner-only from the first moment for a file holding keys), written, flushed, closed and
// renamed over `path` with write-through; on a failure it is deleted.
struct FileReplacement {
  enum Step { kDone, kSecurity, kCreate, kWrite, kFlush, kReplace };
  Step failed = kDone;    // the step that failed; kDone when the file was replaced
  uint32_t error = 0;     // its Windows error
  std::string temporary;  // the temporary file's name
};
FileReplacement replace_file(const std::string& path, const std::string& data,
                             const char* sddl = nullptr);

// Sets a damaged file (or folder) aside without deleting it: renames `path` to the first free
// name of `path` + ".damaged-" + the UTC time as YYYYMMDD-HHMMSS, then with "-2", "-3", ...
// appended. 0 with `kept_as` the new name, or a negated Windows error (-2: no such file).
WinResult set_file_aside(const std::string& path, std::string& kept_as);

// A protected DACL that lets the system, the administrators and the owner in, and nobody else:
// for what holds device identities or callers' command lines (the event store, the logs).
inline constexpr char kAdministratorsOnlySddl[] = "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;OW)";

// Gives an existing file or folder the DACL kAdministratorsOnlySddl. 0 or the negated Windows
// error.
WinResult restrict_to_administrators(const std::string& path);

// Makes `path` (a Windows path, no trailing backslash) a folder with the DACL
// kAdministratorsOnlySddl: an existing folder is restricted; an absent one is created first (its
// missing parent folders too, with the rights they inherit) and restricted then, before anything
// is put in it. A folder not known to be absent (a parent that cannot be searched) is neither
// made nor restricted (kRestrict). `failed` names the step that failed, with its Windows error.
struct PrivateFolder {
  enum Step { kDone, kCreate, kRestrict };
  Step failed = kDone;
  uint32_t error = 0;
  bool created = false;  // the folder was made by this call
};
PrivateFolder make_private_folder(const std::string& path);

// Writes length zero bytes at offset of an existing file or disk ("\\.\PHYSICALDRIVE3"); the
// target is never created or truncated.
WinResult write_zeros_at(const std::string& path, uint64_t offset, uint64_t length);

}  // namespace zolva
