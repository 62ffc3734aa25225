// Windows side of config_file.h: the bytes go to a new file beside the target, readable only by
// the system and the administrators (a protected DACL, so the folder's rights do not reach it),
// are flushed to the disk, and the file replaces the target in one move.
#include <fmt/format.h>

#include "w32/files.h"
#include "w32/process.h"
#include "w32/security.h"
#include "zolvactl/restore/config_file.h"

namespace zolvactl::restore {
namespace {

// Full access for the local system and the administrators, no one else.
constexpr const char* kKeyFileSecurity = "D:P(A;;FA;;;SY)(A;;FA;;;BA)";

Error SysError(const std::string& op, const std::string& path, w32::DWORD error) {
  return Error::Plain(fmt::format("{} {}: Windows error {}", op, path, error));
}

}  // namespace

Error WriteConfigFile(const std::string& windows_path, std::string_view bytes) {
  if (windows_path.empty()) return Error::Plain(fmt::format("open {}: invalid path", windows_path));
  w32::PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!w32::ConvertStringSecurityDescriptorToSecurityDescriptorA(
          kKeyFileSecurity, w32::SDDL_REVISION_1, &descriptor, nullptr))
    return SysError("open", windows_path, w32::GetLastError());
  w32::SECURITY_ATTRIBUTES security{sizeof(w32::SECURITY_ATTRIBUTES), descriptor, w32::FALSE};
  const std::string temp = fmt::format("{}.{}.tmp", windows_path, w32::GetCurrentProcessId());
  w32::HANDLE h = w32::CreateFileA(temp.c_str(), w32::GENERIC_WRITE, 0, &security, w32::CREATE_NEW,
                                   w32::FILE_ATTRIBUTE_NORMAL, nullptr);
  const w32::DWORD open_error = w32::GetLastError();
  w32::LocalFree(descriptor);
  if (h == w32::INVALID_HANDLE_VALUE) return SysError("open", windows_path, open_error);
  auto give_up = [&](const char* op) {
    const w32::DWORD e = w32::GetLastError();
    w32::CloseHandle(h);
    w32::DeleteFileA(temp.c_str());
    return SysError(op, windows_path, e);
  };
  size_t done = 0;
  while (done < bytes.size()) {
    w32::DWORD written = 0;
    if (!w32::WriteFile(h, bytes.data() + done, static_cast<w32::DWORD>(bytes.size() - done),
                        &written, nullptr))
      return give_up("write");
    done += written;
  }
  if (!w32::FlushFileBuffers(h)) return give_up("sync");
  w32::CloseHandle(h);
  if (!w32::MoveFileExA(temp.c_str(), windows_path.c_str(),
                        w32::MOVEFILE_REPLACE_EXISTING | w32::MOVEFILE_WRITE_THROUGH)) {
    const w32::DWORD e = w32::GetLastError();
    w32::DeleteFileA(temp.c_str());
    return SysError("rename", windows_path, e);
  }
  return {};
}

}  // namespace zolvactl::restore
