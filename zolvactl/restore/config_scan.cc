/*
 * Turns one disk name into either a decoded configuration or a line saying why there is none.
 * ScanDisk opens the disk, asks its size, derives the header's offset and hands the core's copy
 * reader a callback that reads through the open handle. That callback leaves its Windows error in
 * a variable of ScanDisk, from which SkipText words the read failures. The handle is closed on
 * each way out once it was opened.
 */
#include "zolvactl/restore/config_scan.h"

#include <fmt/format.h>

#include "w32/files.h"
#include "w32/text.h"
#include "zolvactl/restore/win_error.h"
#include "zolvactl/restore/windowslib.h"
#include "zolvaserver/ondisk/config_copy.h"
#include "zolvaserver/ondisk/meta_layout.h"

namespace zolvactl::restore {
namespace {

constexpr uint32_t kErrorNegativeSeek = 131;  // what a disk below 64 MiB would seek to
constexpr uint32_t kErrorHandleEof = 38;      // a short read

// Each byte becomes one wide character, which is right for ASCII only; device names are ASCII.
w32::wstring WidenAscii(const std::string& s) {
  return w32::wstring(s.begin(), s.end());
}

// Reads `size` bytes at `offset`: SeekFile, then ReadFile of the whole length. The Windows
// error of a failure is kept in *error; the reader answers -5 then.
zolva::DiskByteReader HandleReader(w32::HANDLE h, uint32_t* error) {
  // The reader holds the handle and the pointer, not copies of what they refer to, so both must
  // outlive its last call.
  return [h, error](uint64_t offset, void* buffer, size_t size) -> int {
    if (WinError err = SeekFile(h, offset)) {
      *error = err.code;
      return -5;
    }
    w32::DWORD done = 0;
    if (!w32::ReadFile(h, buffer, static_cast<w32::DWORD>(size), &done, nullptr)) {
      *error = w32::GetLastError() ? w32::GetLastError() : w32::ERROR_GEN_FAILURE;
      return -5;
    }
    // ReadFile also succeeds with fewer bytes at the end of the data, so the count needs its own
    // check.
    if (done != size) {
      *error = kErrorHandleEof;
      return -5;
    }
    return 0;
  };
}

// `error` matters for the two read failures only; the other statuses are worded from the values in
// `copy`.
std::string SkipText(const std::string& name, const zolva::ConfigCopy& copy, uint32_t error) {
  using zolva::CopyStatus;
  switch (copy.status) {
    case CopyStatus::kHeaderReadFailed:
    case CopyStatus::kConfigReadFailed:
      return fmt::format("Skip {}: ReadFile() failed: {}\n", name, WinErrorText(error));
    case CopyStatus::kBadMagic:
      return fmt::format("Skip {}: no config found\n", name);
    case CopyStatus::kBadHeaderCrc:
      return fmt::format("Skip {}: header CRC mismatch ({} != {})\n", name,
                         copy.computed_header_crc, copy.header.header_crc);
    case CopyStatus::kConfigTooLarge:
      // A length the configuration region cannot hold: a corrupt header, never read.
      return fmt::format("Skip {}: config size too large ({} > {})\n", name, copy.config_len,
                         zolva::kMetaConfigRegionSize);
    case CopyStatus::kBadConfigCrc:
      return fmt::format("Skip {}: config CRC mismatch ({} != {})\n", name,
                         copy.computed_config_crc, copy.header.config_crc);
    case CopyStatus::kParseFailed:
      return fmt::format("Skip {}: failed to decode config\n", name);
    default:
      return fmt::format("Skip {}: {}\n", name, zolva::copy_status_name(copy.status));
  }
}

}  // namespace

DiskScan ScanDisk(const std::string& name) {
  DiskScan out;
  w32::wstring wide = WidenAscii(name);
  w32::HANDLE h = w32::CreateFileW(wide.c_str(), w32::GENERIC_READ,
                                   w32::FILE_SHARE_READ | w32::FILE_SHARE_WRITE, nullptr,
                                   w32::OPEN_EXISTING, 0, nullptr);
  if (h == w32::INVALID_HANDLE_VALUE) {
    // A failure that left no error code still needs a reason, so 0 becomes the general failure.
    uint32_t e = w32::GetLastError() ? w32::GetLastError() : w32::ERROR_GEN_FAILURE;
    out.skip_line = fmt::format("Skip {}: CreateFile() failed: {}\n", name, WinErrorText(e));
    return out;
  }
  DiskSize size;
  if (WinError err = QueryDiskSizeByHandle(h, &size)) {
    out.skip_line = fmt::format("Skip {}: QueryDiskSizeByHandle() failed: {}\n", name, err.text());
    w32::CloseHandle(h);
    return out;
  }
  // A block length of 0 or one that does not divide 4096 places no header anywhere.
  if (size.block_length == 0 || 4096 % size.block_length != 0) {
    out.skip_line = fmt::format("Skip {}: unsupported block length {}\n", name, size.block_length);
    w32::CloseHandle(h);
    return out;
  }
  // For example, 524288 blocks of 512 bytes are 268435456 bytes; less 64 MiB the header lies at
  // 201326592. A disk too small for this has no offset.
  std::optional<uint64_t> at = zolva::restore_header_offset(size.block_length, size.block_count);
  if (!at) {
    out.skip_line =
        fmt::format("Skip {}: SeekFile() failed: {}\n", name, WinErrorText(kErrorNegativeSeek));
    w32::CloseHandle(h);
    return out;
  }
  // The reader seeks again by itself; this first seek lets a failure be reported as SeekFile(),
  // where one inside the reader would read as ReadFile().
  if (WinError err = SeekFile(h, *at)) {
    out.skip_line = fmt::format("Skip {}: SeekFile() failed: {}\n", name, err.text());
    w32::CloseHandle(h);
    return out;
  }
  uint32_t error = 0;
  // All reading ends within this call, so the handle can be closed right after it.
  zolva::ConfigCopy copy = zolva::read_config_copy(
      zolva::meta_region_reader_at(*at, HandleReader(h, &error)), zolva::restore_copy_rules());
  w32::CloseHandle(h);
  if (copy.status != zolva::CopyStatus::kValid) {
    out.skip_line = SkipText(name, copy, error);
    return out;
  }
  ZolvaConfigInfo info;
  info.Devpath = name;
  info.Timestamp = copy.header.write_time;
  info.Uuid = copy.uuid_text;
  info.Config = std::move(copy.config);
  out.found = std::move(info);
  return out;
}

}  // namespace zolvactl::restore
