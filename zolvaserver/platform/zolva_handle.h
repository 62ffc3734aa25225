// The handle of an open OS device (the kernel driver among them), held by shared reference.
// Its one operation gives the OS handle on which control requests are issued; destroying the
// last reference destroys the implementation.
#pragma once

#include "w32/types.h"

namespace zolva {

class ZolvaHandle {
 public:
  virtual ~ZolvaHandle() = default;
  // The OS handle (never changes during the object's life).
  virtual w32::HANDLE native_handle() const = 0;
};

// The Windows implementation: takes over an OS handle, gives it back unchanged and closes it
// (CloseHandle) when destroyed. NULL and INVALID_HANDLE_VALUE are kept but never closed.
class ZolvaWinHandle final : public ZolvaHandle {
 public:
  explicit ZolvaWinHandle(w32::HANDLE handle) : handle_(handle) {}
  ~ZolvaWinHandle() override;
  ZolvaWinHandle(const ZolvaWinHandle&) = delete;
  ZolvaWinHandle& operator=(const ZolvaWinHandle&) = delete;

  w32::HANDLE native_handle() const override { return handle_; }

 private:
  w32::HANDLE handle_;
};

}  // namespace zolva
