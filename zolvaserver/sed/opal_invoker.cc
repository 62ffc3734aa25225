/*
 * Carries security send and receive transfers to a drive by building one request record per call
 * and handing it to the held control port. Both constructors end with open(), which sets is_open;
 * each transfer checks that flag first, builds its record and passes it to overlapped_ioctl, which
 * checks the handle again. In driver mode the port is shared and close() leaves it alone; on the
 * path route the opener supplies the port and close() drops it.
 */
#include "zolvaserver/sed/opal_invoker.h"

#include <openssl/crypto.h>

#include <limits>

#include "zolvaserver/sed/opal_errors.h"
#include "zolvaserver/sed/opal_transfer_records.h"

namespace zolva {

COpalWinInvoker::COpalWinInvoker(std::shared_ptr<OpalControlPort> h) : COpalInvoker(std::move(h)) {
  driver_mode = 1;
  open();
}

COpalWinInvoker::COpalWinInvoker(std::string path, PathOpener opener)
    : COpalInvoker(nullptr), opener_(std::move(opener)) {
  device_path = std::move(path);
  // The member starts at 1, so it must be cleared here; otherwise close() would return early and
  // keep the handle that this object opened.
  driver_mode = 0;
  open();
}

COpalWinInvoker::~COpalWinInvoker() {
  close();
  // close() does nothing in driver mode, so this reset is what gives up this object's share of the
  // port.
  handle.reset();
  device_path.clear();
}

uint32_t COpalWinInvoker::open() {
  if (driver_mode && handle_valid()) {
    is_open = 1;
    return kOpalSuccess;
  }
  // Driver mode with an unusable port and no device path also ends here: the result is 0 while
  // is_open stays as it was, which is 0 after construction.
  if (handle_valid() || device_path.empty()) return kOpalSuccess;
  std::shared_ptr<OpalControlPort> opened;
  const uint32_t r = opener_ ? opener_(device_path, opened) : kOpalDeviceNotConnected;
  // An opener that reports success but gives no valid port counts as failed and yields 1167; an
  // error code of its own is passed on as it is.
  if (r != kOpalSuccess || !opened || !opened->valid()) {
    is_open = 0;
    return r != kOpalSuccess ? r : kOpalDeviceNotConnected;
  }
  handle = std::move(opened);
  is_open = 1;
  return kOpalSuccess;
}

void COpalWinInvoker::close() {
  if (driver_mode) return;  // the kernel-driver handle belongs to its owners
  if (handle_valid()) {
    handle.reset();  // the handle closes when its last owner lets go
    is_open = 0;
  }
}

uint32_t COpalWinInvoker::overlapped_ioctl(uint32_t code, const void* in, uint32_t in_length,
                                           void* out, uint32_t out_length,
                                           uint32_t* bytes_returned) {
  if (!handle_valid()) return kOpalDeviceNotConnected;
  return handle->send_control_code(code, in, in_length, out, out_length, bytes_returned);
}

uint32_t COpalWinInvoker::driver_security_send(uint32_t instance, const void* buffer,
                                               uint32_t length, uint8_t protocol, uint16_t comid) {
  if (!is_open) return kOpalDeviceNotConnected;
  // The record is longer than its payload (4096 bytes make a 4112-byte record), and the total must
  // still fit the 32-bit length given to the port.
  if (length > std::numeric_limits<uint32_t>::max() - kOpalSendRecordOverhead) {
    return kOpalInvalidParameter;
  }
  auto record = opal_send_record(instance, buffer, length, protocol, comid);
  const uint32_t r = overlapped_ioctl(IOCTL_OPAL_SEND, record.data(),
                                      static_cast<uint32_t>(record.size()), nullptr, 0, nullptr);
  OPENSSL_cleanse(record.data(), record.size());  // it may carry a credential
  return r;
}

uint32_t COpalWinInvoker::driver_security_receive(uint32_t instance, void* buffer, uint32_t length,
                                                  uint8_t protocol, uint16_t comid) {
  if (!is_open) return kOpalDeviceNotConnected;
  auto record = opal_recv_record(instance, protocol, comid);
  // The answer goes straight into the caller's buffer, unlike the pass-through routes, whose
  // output is the record itself.
  return overlapped_ioctl(IOCTL_OPAL_RECV, record.data(), static_cast<uint32_t>(record.size()),
                          buffer, length, nullptr);
}

uint32_t COpalWinInvoker::ata_security_send(const void* buffer, uint32_t length, uint8_t protocol,
                                            uint16_t comid) {
  if (!is_open) return kOpalDeviceNotConnected;
  auto r = ata_trusted_record(true, const_cast<void*>(buffer), length, protocol, comid);
  // The record is input and output at once because the pass-through writes its status back into
  // it. The payload moves through the buffer address inside the record, so the buffer must live
  // until this call returns.
  return overlapped_ioctl(kIoctlAtaPassThroughDirect, &r, sizeof(r), &r, sizeof(r), nullptr);
}

uint32_t COpalWinInvoker::ata_security_receive(void* buffer, uint32_t length, uint8_t protocol,
                                               uint16_t comid) {
  if (!is_open) return kOpalDeviceNotConnected;
  auto r = ata_trusted_record(false, buffer, length, protocol, comid);
  return overlapped_ioctl(kIoctlAtaPassThroughDirect, &r, sizeof(r), &r, sizeof(r), nullptr);
}

uint32_t COpalWinInvoker::scsi_security_send(const void* buffer, uint32_t length, uint8_t protocol,
                                             uint16_t comid) {
  if (!is_open) return kOpalDeviceNotConnected;
  auto r = scsi_security_record(true, const_cast<void*>(buffer), length, protocol, comid);
  return overlapped_ioctl(kIoctlScsiPassThroughDirect, r.data(), static_cast<uint32_t>(r.size()),
                          r.data(), static_cast<uint32_t>(r.size()), nullptr);
}

uint32_t COpalWinInvoker::scsi_security_receive(void* buffer, uint32_t length, uint8_t protocol,
                                                uint16_t comid) {
  if (!is_open) return kOpalDeviceNotConnected;
  auto r = scsi_security_record(false, buffer, length, protocol, comid);
  return overlapped_ioctl(kIoctlScsiPassThroughDirect, r.data(), static_cast<uint32_t>(r.size()),
                          r.data(), static_cast<uint32_t>(r.size()), nullptr);
}

}  // namespace zolva
