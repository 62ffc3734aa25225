#include "zolvaserver/platform/files.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <string_view>

#include "simhost/w32/w32.h"
#include "zolvaserver/platform/stdout_redirect.h"

namespace zolva {
namespace {

constexpr size_t kChunk = 4096;

int negated(w32::DWORD error) {
  return -static_cast<int>(error);
}

// A name beside path, unique in this process, for the replacement of a file.
std::string temporary_beside(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  return path + ".tmp" + std::to_string(w32::GetCurrentProcessId()) + "-" +
         std::to_string(counter.fetch_add(1));
}

// One WriteFile per piece of at most 1 GiB; false with the error on a failed or short write.
bool write_all(w32::HANDLE h, const char* data, size_t size, w32::DWORD* error) {
  constexpr size_t kPiece = size_t{1} << 30;
  size_t done = 0;
  do {
    w32::DWORD want = static_cast<w32::DWORD>(std::min(kPiece, size - done));
    w32::DWORD wrote = 0;
    if (!w32::WriteFile(h, data + done, want, &wrote, nullptr)) {
      *error = w32::GetLastError();
      return false;
    }
    if (wrote != want) {
      *error = w32::ERROR_WRITE_FAULT;
      return false;
    }
    done += wrote;
  } while (done < size);
  return true;
}

}  // namespace

int read_file(const std::string& path, std::string& content, bool trim) {
  w32::HANDLE h = w32::CreateFileA(path.c_str(), w32::GENERIC_READ, w32::FILE_SHARE_READ, nullptr,
                                   w32::OPEN_EXISTING, w32::FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == w32::INVALID_HANDLE_VALUE) {
    w32::DWORD error = w32::GetLastError();
    spdlog::debug("Failed to open file {}: {}", path, error);
    return negated(error);
  }
  content.clear();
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
    content.append(buf, got);
  }
  if (trim) {
    size_t end = content.find_last_not_of(" \t\r\n");
    content.erase(end == std::string::npos ? 0 : end + 1);
  }
  w32::CloseHandle(h);
  return 0;
}

int write_file(const std::string& path, const std::string& data) {
  const std::string tmp = temporary_beside(path);
  w32::HANDLE h = w32::CreateFileA(tmp.c_str(), w32::GENERIC_WRITE, 0, nullptr, w32::CREATE_ALWAYS,
                                   w32::FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == w32::INVALID_HANDLE_VALUE) {
    w32::DWORD error = w32::GetLastError();
    print_stdout("Failed to CreateFile\n");
    return negated(error);
  }
  w32::DWORD error = 0;
  if (!write_all(h, data.data(), data.size(), &error)) {
    spdlog::error("Failed to write file {}: {}", path, error);
    w32::CloseHandle(h);
    w32::DeleteFileA(tmp.c_str());
    return negated(error);
  }
  if (!w32::FlushFileBuffers(h)) {
    error = w32::GetLastError();
    spdlog::error("Failed to flush file {}: {}", path, error);
    w32::CloseHandle(h);
    w32::DeleteFileA(tmp.c_str());
    return negated(error);
  }
  w32::CloseHandle(h);
  if (!w32::MoveFileExA(tmp.c_str(), path.c_str(),
                        w32::MOVEFILE_REPLACE_EXISTING | w32::MOVEFILE_WRITE_THROUGH)) {
    error = w32::GetLastError();
    spdlog::error("Failed to replace file {}: {}", path, error);
    w32::DeleteFileA(tmp.c_str());
    return negated(error);
  }
  return 0;
}

int write_zeros_at(const std::string& path, uint64_t offset, uint64_t length) {
  // An existing file or disk only: CREATE_ALWAYS would empty a file, and a disk is never created.
  w32::HANDLE h = w32::CreateFileA(path.c_str(), w32::GENERIC_WRITE,
                                   w32::FILE_SHARE_READ | w32::FILE_SHARE_WRITE, nullptr,
                                   w32::OPEN_EXISTING, w32::FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == w32::INVALID_HANDLE_VALUE) {
    w32::DWORD error = w32::GetLastError();
    print_stdout("Failed to CreateFile\n");
    return negated(error);
  }
  w32::LONG high = static_cast<w32::LONG>(offset >> 32);
  w32::DWORD low =
      w32::SetFilePointer(h, static_cast<w32::LONG>(offset & 0xFFFFFFFFu), &high, w32::FILE_BEGIN);
  if (low == w32::INVALID_SET_FILE_POINTER && w32::GetLastError() != w32::NO_ERROR) {
    w32::DWORD error = w32::GetLastError();
    spdlog::error("Failed to seek file to {}", offset);
    w32::CloseHandle(h);
    return negated(error);
  }
  static const char zeros[kChunk] = {0};
  uint64_t left = length;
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
