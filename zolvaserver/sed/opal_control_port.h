#pragma once
// The channel on which the Opal transport issues its control requests.
//
// The transport never talks to a device directly: it hands each request record to a port,
// which issues one control code on the OS handle behind it and waits for the request to end.
// The kernel-driver interface supplies the port over its shared driver handle; tests supply
// ports of their own.

#include <cstdint>
#include <functional>
#include <memory>

namespace zolva {

class OpalControlPort {
 public:
  virtual ~OpalControlPort() = default;

  // True when the handle under the port can carry requests (it is neither NULL nor
  // INVALID_HANDLE_VALUE).
  virtual bool valid() const = 0;

  // One control request, waited for to its end. `out` may be null with `out_length` 0 and
  // `bytes_returned` may be null. Returns 0 on success, else the Windows error code.
  // May be called from several threads at once.
  virtual uint32_t send_control_code(uint32_t code, const void* in, uint32_t in_length, void* out,
                                     uint32_t out_length, uint32_t* bytes_returned) = 0;
};

// A port made of a plain function, for adapters and tests. A port without a function is not
// valid.
class FunctionControlPort : public OpalControlPort {
 public:
  using SendControlCode =
      std::function<uint32_t(uint32_t code, const void* in, uint32_t in_length, void* out,
                             uint32_t out_length, uint32_t* bytes_returned)>;

  explicit FunctionControlPort(SendControlCode send) : send_(std::move(send)) {}

  bool valid() const override { return static_cast<bool>(send_); }
  uint32_t send_control_code(uint32_t code, const void* in, uint32_t in_length, void* out,
                             uint32_t out_length, uint32_t* bytes_returned) override {
    return send_(code, in, in_length, out, out_length, bytes_returned);
  }

 private:
  SendControlCode send_;
};

}  // namespace zolva
