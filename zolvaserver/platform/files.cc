/*
 * Reads, replaces, zeroes, renames and restricts files through the w32 calls, turning each failure
 * into a negated Windows error or a named step with its error. Replacement is the central path:
 * write_file passes its data to replace_file, which fills a temporary file by way of write_all,
 * flushes and closes it, and renames it over the target. write_zeros_at instead changes its target
 * in place, so a failure midway leaves the pieces already written. The functions share no state
 * but the counter behind the temporary names. Since a later call may overwrite the last error, it
 * is saved before any clean-up or logging.
 */
#include "zolvaserver/platform/files.h"

#include <fmt/chrono.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <string_view>

#include "w32/w32.h"
#include "zolvaserver/platform/stdout_redirect.h"

namespace zolva {
namespace {

constexpr size_t kChunk = 4096;

// Gives a plain int, which converts into the WinResult of the calling function; error 2 becomes
// -2.
int negated(w32::DWORD error) {
  return -static_cast<int>(error);
}

// A name beside path, unique in this process, for the replacement of a file.
std::string temporary_beside(const std::string& path) {
  // The process id keeps two processes apart and the counter two calls within one, so the fourth
  // call in process 812 gives path + ".tmp812-3". Staying in the target's folder keeps the final
  // rename on one volume.
  static std::atomic<unsigned> counter{0};
  return path + ".tmp" + std::to_string(w32::GetCurrentProcessId()) + "-" +
         std::to_string(counter.fetch_add(1));
}

// One WriteFile per piece of at most 1 GiB; false with the error on a failed or short write.
bool write_all(w32::HANDLE h, const char* data, size_t size, w32::DWORD* error) {
  // WriteFile takes a 32-bit size, so larger data has to be split: 2.5 GiB goes out as 1, 1 and
  // 0.5 GiB.
  constexpr size_t kPiece = size_t{1} << 30;
  size_t done = 0;
  // The test stands at the end, so empty data still makes one WriteFile of 0 bytes and succeeds.
  do {
    w32::DWORD want = static_cast<w32::DWORD>(std::min(kPiece, size - done));
    w32::DWORD wrote = 0;
    if (!w32::WriteFile(h, data + done, want, &wrote, nullptr)) {
      *error = w32::GetLastError();
      return false;
    }
    // A short write can report success and leave no error to fetch, so one is supplied here.
    if (wrote != want) {
      *error = w32::ERROR_WRITE_FAULT;
      return false;
    }
    done += wrote;
  } while (done < size);
  return true;
}

}  // namespace

// The content is cleared after the open succeeds, so a path that cannot be opened leaves the
// caller's old text in place. The limit counts the bytes as read, before any trimming.
WinResult read_file(const std::string& path, std::string& content, bool trim, uint64_t limit) {
  w32::HANDLE h = w32::CreateFileA(path.c_str(), w32::GENERIC_READ, w32::FILE_SHARE_READ, nullptr,
                                   w32::OPEN_EXISTING, w32::FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == w32::INVALID_HANDLE_VALUE) {
    w32::DWORD error = w32::GetLastError();
    spdlog::debug("Failed to open file {}: {}", path, error);
    return negated(error);
  }
  content.clear();
  // Asked before the first ReadFile, because reading a pipe could wait for a writer and a device
  // might never come to an end.
  if (w32::GetFileType(h) != w32::FILE_TYPE_DISK) {
    spdlog::debug("Not a regular file: {}", path);
    w32::CloseHandle(h);
    return negated(w32::ERROR_BAD_FILE_TYPE);
  }
  char buf[kChunk];
  for (;;) {
    w32::DWORD got = 0;
    if (!w32::ReadFile(h, buf, sizeof buf, &got, nullptr)) {
      w32::DWORD error = w32::GetLastError();
      spdlog::debug("Failed to read file {}: {}", path, error);
      w32::CloseHandle(h);
      return negated(error);
    }
    if (got == 0) break;
    // Counted as it is read: the file may grow after it was opened.
    if (got > limit - std::min<uint64_t>(limit, content.size())) {
      spdlog::debug("File {} is larger than {} bytes", path, limit);
      w32::CloseHandle(h);
      return negated(w32::ERROR_FILE_TOO_LARGE);
    }
    // The piece that would pass the limit is not appended. With a limit of 5000 and a file of 6000
    // bytes, the first 4096 fit, the next 1904 exceed the 904 left, and content keeps 4096 bytes.
    content.append(buf, got);
  }
  if (trim) {
    // Text made up of nothing but white space has no last character to keep and becomes empty.
    size_t end = content.find_last_not_of(" \t\r\n");
    content.erase(end == std::string::npos ? 0 : end + 1);
  }
  w32::CloseHandle(h);
  return 0;
}

WinResult restrict_to_administrators(const std::string& path) {
  w32::PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!w32::ConvertStringSecurityDescriptorToSecurityDescriptorA(
          kAdministratorsOnlySddl, w32::SDDL_REVISION_1, &descriptor, nullptr))
    return -static_cast<int>(w32::GetLastError());
  // The PROTECTED flag stops the parent folder's entries from being inherited beside those of the
  // descriptor.
  const bool done = w32::SetFileSecurityA(
      path.c_str(), w32::DACL_SECURITY_INFORMATION | w32::PROTECTED_DACL_SECURITY_INFORMATION,
      descriptor);
  // Fetched before LocalFree, which may change the last error. On success it is 0, and so is the
  // result.
  const w32::DWORD error = done ? 0 : w32::GetLastError();
  w32::LocalFree(descriptor);
  return -static_cast<int>(error);
}

PrivateFolder make_private_folder(const std::string& path) {
  PrivateFolder r;
  const w32::DWORD attributes = w32::GetFileAttributesA(path.c_str());
  // Stays 0 when something stands at the path; otherwise it tells an absent folder from one that
  // could not be looked up.
  const w32::DWORD missing = attributes == w32::INVALID_FILE_ATTRIBUTES ? w32::GetLastError() : 0;
  if (missing != 0 && missing != w32::ERROR_FILE_NOT_FOUND &&
      missing != w32::ERROR_PATH_NOT_FOUND) {
    // Not known to be absent (a parent that cannot be searched): not made, and not restricted.
    r.failed = PrivateFolder::kRestrict;
    r.error = missing;
    return r;
  }
  if (attributes == w32::INVALID_FILE_ATTRIBUTES) {
    // Each missing folder from the top down; a drive ("C:") or a share's root is never made.
    for (size_t at = path.find('\\', 3);
         at != std::string::npos && r.failed == PrivateFolder::kDone;
         at = path.find('\\', at + 1)) {
      // The search starts at index 3, past the "C:\" of a drive path. For "C:\a\b\c" the loop
      // covers "C:\a" and "C:\a\b"; the last folder is made after it, so that created speaks for
      // that one alone.
      const std::string parent = path.substr(0, at);
      if (w32::GetFileAttributesA(parent.c_str()) != w32::INVALID_FILE_ATTRIBUTES) continue;
      // Another process may make the folder between the look-up and this call, which counts as
      // success.
      if (!w32::CreateDirectoryA(parent.c_str(), nullptr) &&
          w32::GetLastError() != w32::ERROR_ALREADY_EXISTS) {
        r.failed = PrivateFolder::kCreate;
        r.error = w32::GetLastError();
      }
    }
    if (r.failed == PrivateFolder::kDone) {
      if (w32::CreateDirectoryA(path.c_str(), nullptr)) {
        r.created = true;
      } else if (w32::GetLastError() != w32::ERROR_ALREADY_EXISTS) {
        r.failed = PrivateFolder::kCreate;
        r.error = w32::GetLastError();
      }
    }
    if (r.failed != PrivateFolder::kDone) return r;
  } else if ((attributes & w32::FILE_ATTRIBUTE_DIRECTORY) == 0) {
    r.failed = PrivateFolder::kCreate;
    r.error = w32::ERROR_ALREADY_EXISTS;  // a file stands at the folder's name
    return r;
  }
  // Reached for a folder found as well as for one just made. If it fails, the folder stays, and
  // created can be true together with kRestrict.
  if (const WinResult rc = restrict_to_administrators(path); rc != 0) {
    r.failed = PrivateFolder::kRestrict;
    r.error = static_cast<uint32_t>(-rc.value());
  }
  return r;
}

FileReplacement replace_file(const std::string& path, const std::string& data, const char* sddl) {
  FileReplacement r;
  r.temporary = temporary_beside(path);
  w32::SECURITY_ATTRIBUTES security{};
  w32::PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (sddl != nullptr) {
    if (!w32::ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, w32::SDDL_REVISION_1,
                                                                   &descriptor, nullptr)) {
      r.failed = FileReplacement::kSecurity;
      r.error = w32::GetLastError();
      return r;
    }
    security.nLength = sizeof security;
    security.lpSecurityDescriptor = descriptor;
    security.bInheritHandle = w32::FALSE;
  }
  // Share mode 0 keeps others from opening the half-written file. The descriptor applies from
  // creation on, so there is no moment with wider rights.
  w32::HANDLE h = w32::CreateFileA(r.temporary.c_str(), w32::GENERIC_WRITE, 0,
                                   sddl != nullptr ? &security : nullptr, w32::CREATE_ALWAYS,
                                   w32::FILE_ATTRIBUTE_NORMAL, nullptr);
  const w32::DWORD create_error = h == w32::INVALID_HANDLE_VALUE ? w32::GetLastError() : 0;
  // Freed after CreateFileA, since security points to it until then; the create error was saved
  // beforehand.
  if (descriptor != nullptr) w32::LocalFree(descriptor);
  if (h == w32::INVALID_HANDLE_VALUE) {
    r.failed = FileReplacement::kCreate;
    r.error = create_error;
    return r;
  }
  w32::DWORD error = 0;
  if (!write_all(h, data.data(), data.size(), &error)) {
    r.failed = FileReplacement::kWrite;
  } else if (!w32::FlushFileBuffers(h)) {
    error = w32::GetLastError();
    r.failed = FileReplacement::kFlush;
  }
  // Closed on success and failure alike, and before the rename: a handle that shares nothing would
  // block both the move and the deletion.
  w32::CloseHandle(h);
  if (r.failed == FileReplacement::kDone &&
      !w32::MoveFileExA(r.temporary.c_str(), path.c_str(),
                        w32::MOVEFILE_REPLACE_EXISTING | w32::MOVEFILE_WRITE_THROUGH)) {
    error = w32::GetLastError();
    r.failed = FileReplacement::kReplace;
  }
  if (r.failed != FileReplacement::kDone) {
    r.error = error;
    // The error is already stored, so a failed deletion does not hide the step that went wrong.
    w32::DeleteFileA(r.temporary.c_str());
  }
  return r;
}

bool path_entry_exists(const std::string& path) {
  return w32::GetFileAttributesA(path.c_str()) != w32::INVALID_FILE_ATTRIBUTES;
}

WinResult set_file_aside(const std::string& path, std::string& kept_as) {
  if (w32::GetFileAttributesA(path.c_str()) == w32::INVALID_FILE_ATTRIBUTES) {
    return negated(w32::GetLastError());
  }
  const std::string base =
      path + ".damaged-" + fmt::format("{:%Y%m%d-%H%M%S}", fmt::gmtime(std::time(nullptr)));
  constexpr int kTries = 100;
  // This starting value lets the loop begin. Afterwards a taken name leads to the next try, up to
  // "-100", while a different error ends the search at once; kept_as is set on success alone.
  w32::DWORD error = w32::ERROR_ALREADY_EXISTS;
  for (int n = 1; n <= kTries && error == w32::ERROR_ALREADY_EXISTS; ++n) {
    const std::string name = n == 1 ? base : base + "-" + std::to_string(n);
    // No MOVEFILE_REPLACE_EXISTING: a name in use is never overwritten.
    if (w32::MoveFileExA(path.c_str(), name.c_str(), w32::MOVEFILE_WRITE_THROUGH)) {
      kept_as = name;
      return 0;
    }
    error = w32::GetLastError();
  }
  return negated(error);
}

WinResult check_regular_native_file(const std::string& native_path, uint64_t limit) {
  std::error_code ec;
  const std::filesystem::file_status st = std::filesystem::status(native_path, ec);
  // Tested before ec, which may also be set for a missing file; the other order would report such
  // a file as access denied. A link that leads nowhere counts as missing too.
  if (st.type() == std::filesystem::file_type::not_found) return negated(w32::ERROR_FILE_NOT_FOUND);
  if (ec) return negated(w32::ERROR_ACCESS_DENIED);
  if (st.type() != std::filesystem::file_type::regular) return negated(w32::ERROR_BAD_FILE_TYPE);
  const uintmax_t size = std::filesystem::file_size(native_path, ec);
  // On failure file_size gives the largest uintmax_t, which would pass for a file that is too
  // large, so ec comes first.
  if (ec) return negated(w32::ERROR_ACCESS_DENIED);
  return size > limit ? negated(w32::ERROR_FILE_TOO_LARGE) : 0;
}

WinResult write_file(const std::string& path, const std::string& data) {
  const FileReplacement r = replace_file(path, data);
  switch (r.failed) {
    case FileReplacement::kDone:
      return 0;
    case FileReplacement::kCreate:
      print_stdout("Failed to CreateFile\n");
      break;
    case FileReplacement::kWrite:
      spdlog::error("Failed to write file {}: {}", path, r.error);
      break;
    case FileReplacement::kFlush:
      spdlog::error("Failed to flush file {}: {}", path, r.error);
      break;
    // Stands for kReplace here: kSecurity needs an sddl, and write_file passes none.
    default:
      spdlog::error("Failed to replace file {}: {}", path, r.error);
      break;
  }
  return negated(r.error);
}

WinResult write_zeros_at(const std::string& path, uint64_t offset, uint64_t length) {
  // An existing file or disk only: CREATE_ALWAYS would empty a file, and a disk is never created.
  w32::HANDLE h = w32::CreateFileA(path.c_str(), w32::GENERIC_WRITE,
                                   w32::FILE_SHARE_READ | w32::FILE_SHARE_WRITE, nullptr,
                                   w32::OPEN_EXISTING, w32::FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == w32::INVALID_HANDLE_VALUE) {
    w32::DWORD error = w32::GetLastError();
    print_stdout("Failed to CreateFile\n");
    return negated(error);
  }
  // The offset is split into two 32-bit halves: 5 GiB + 3 gives high 1 and low 0x40000003. With a
  // high part supplied, the low half counts as unsigned bits, though its type is signed.
  w32::LONG high = static_cast<w32::LONG>(offset >> 32);
  w32::DWORD low =
      w32::SetFilePointer(h, static_cast<w32::LONG>(offset & 0xFFFFFFFFu), &high, w32::FILE_BEGIN);
  // An offset whose low half is 0xFFFFFFFF returns this same value on success, so the last error
  // has to decide.
  if (low == w32::INVALID_SET_FILE_POINTER && w32::GetLastError() != w32::NO_ERROR) {
    w32::DWORD error = w32::GetLastError();
    spdlog::error("Failed to seek file to {}", offset);
    w32::CloseHandle(h);
    return negated(error);
  }
  static const char zeros[kChunk] = {0};
  uint64_t left = length;
  // Each piece follows the last because WriteFile moves the file position on; 5000 bytes go out as
  // 4096 and 904. A length of 0 skips the loop but still flushes.
  while (left > 0) {
    w32::DWORD want = static_cast<w32::DWORD>(std::min<uint64_t>(left, kChunk));
    w32::DWORD error = 0;
    if (!write_all(h, zeros, want, &error)) {
      spdlog::error("Failed to write file {}: {}", path, error);
      w32::CloseHandle(h);
      return negated(error);
    }
    left -= want;
  }
  if (!w32::FlushFileBuffers(h)) {
    w32::DWORD error = w32::GetLastError();
    spdlog::error("Failed to flush file {}: {}", path, error);
    w32::CloseHandle(h);
    return negated(error);
  }
  w32::CloseHandle(h);
  return 0;
}

}  // namespace zolva
