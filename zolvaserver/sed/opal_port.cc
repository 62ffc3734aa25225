/*
 * Sends control codes to the kernel driver over a shared native handle and waits for each to
 * finish, so callers see a plain blocking call. The port shares ownership of the handle object and
 * asks it for the native value anew on each use.
 */
#include "zolvaserver/sed/opal_port.h"

#include "w32/device_io.h"
#include "w32/files.h"

namespace zolva {
namespace {

class DriverOpalPort final : public OpalControlPort {
 public:
  explicit DriverOpalPort(std::shared_ptr<ZolvaHandle> handle) : handle_(std::move(handle)) {}

  bool valid() const override {
    if (!handle_) return false;
    w32::HANDLE h = handle_->native_handle();
    return h != nullptr && h != w32::INVALID_HANDLE_VALUE;
  }

  uint32_t send_control_code(uint32_t code, const void* in, uint32_t in_length, void* out,
                             uint32_t out_length, uint32_t* bytes_returned) override {
    if (!valid()) return w32::ERROR_INVALID_HANDLE;
    w32::HANDLE h = handle_->native_handle();
    w32::OVERLAPPED ov{};
    ov.hEvent = w32::CreateEventW(nullptr, w32::FALSE, w32::FALSE, nullptr);
    if (!ov.hEvent) return w32::GetLastError();
    w32::DWORD done = 0;
    uint32_t error = 0;
    if (!w32::DeviceIoControl(h, code, const_cast<void*>(in), in_length, out, out_length, &done,
                              &ov)) {
      error = w32::GetLastError();
      // Pending is not a failure. Waiting here also keeps the OVERLAPPED on this stack frame alive
      // until the driver has finished with it.
      if (error == w32::ERROR_IO_PENDING)
        error = w32::GetOverlappedResult(h, &ov, &done, w32::TRUE) ? 0 : w32::GetLastError();
    }
    // The error is read before this call, which may change the thread's last error.
    w32::CloseHandle(ov.hEvent);
    if (bytes_returned) *bytes_returned = error ? 0 : done;
    return error;
  }

 private:
  const std::shared_ptr<ZolvaHandle> handle_;
};

}  // namespace

std::shared_ptr<OpalControlPort> make_opal_port(std::shared_ptr<ZolvaHandle> handle) {
  return std::make_shared<DriverOpalPort>(std::move(handle));
}

}  // namespace zolva
