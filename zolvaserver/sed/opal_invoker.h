#pragma once
// The transport of security send and receive transfers: through the kernel driver (the drive
// named by its instance number), the ATA pass-through (TRUSTED SEND / RECEIVE) or the SCSI
// pass-through (SECURITY PROTOCOL OUT / IN). Every transfer returns 0 or a Windows error
// code; a transport that is not open answers 1167 and sends nothing.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "zolvaserver/sed/opal_control_port.h"

namespace zolva {

class COpalInvoker {
 public:
  virtual ~COpalInvoker() = default;
  virtual uint32_t open() = 0;
  virtual void close() = 0;
  virtual uint32_t ata_security_send(const void* buffer, uint32_t length, uint8_t protocol,
                                     uint16_t comid) = 0;
  virtual uint32_t scsi_security_send(const void* buffer, uint32_t length, uint8_t protocol,
                                      uint16_t comid) = 0;
  virtual uint32_t driver_security_send(uint32_t instance, const void* buffer, uint32_t length,
                                        uint8_t protocol, uint16_t comid) = 0;
  virtual uint32_t ata_security_receive(void* buffer, uint32_t length, uint8_t protocol,
                                        uint16_t comid) = 0;
  virtual uint32_t scsi_security_receive(void* buffer, uint32_t length, uint8_t protocol,
                                         uint16_t comid) = 0;
  virtual uint32_t driver_security_receive(uint32_t instance, void* buffer, uint32_t length,
                                           uint8_t protocol, uint16_t comid) = 0;

  std::string device_path;                  // empty unless a device path is given
  std::shared_ptr<OpalControlPort> handle;  // the held handle
  uint8_t driver_mode = 1;                  // 1: never opens or closes a handle itself
  uint8_t is_open = 0;

 protected:
  explicit COpalInvoker(std::shared_ptr<OpalControlPort> h) : handle(std::move(h)) {}
};

class COpalWinInvoker : public COpalInvoker {
 public:
  // Opens a device path (read and write, shared, overlapped) and gives a port on the new
  // handle, or returns the Windows error of the open.
  using PathOpener =
      std::function<uint32_t(const std::string& path, std::shared_ptr<OpalControlPort>& out)>;

  // Driver mode on the shared kernel-driver port; ends with `open`, whose result is not
  // looked at (a failed open shows as 1167 from every transfer).
  explicit COpalWinInvoker(std::shared_ptr<OpalControlPort> h);
  // The path route, for a caller that names a device itself: driver mode off.
  COpalWinInvoker(std::string path, PathOpener opener);
  ~COpalWinInvoker() override;

  uint32_t open() override;
  void close() override;
  uint32_t ata_security_send(const void* buffer, uint32_t length, uint8_t protocol,
                             uint16_t comid) override;
  uint32_t scsi_security_send(const void* buffer, uint32_t length, uint8_t protocol,
                              uint16_t comid) override;
  uint32_t driver_security_send(uint32_t instance, const void* buffer, uint32_t length,
                                uint8_t protocol, uint16_t comid) override;
  uint32_t ata_security_receive(void* buffer, uint32_t length, uint8_t protocol,
                                uint16_t comid) override;
  uint32_t scsi_security_receive(void* buffer, uint32_t length, uint8_t protocol,
                                 uint16_t comid) override;
  uint32_t driver_security_receive(uint32_t instance, void* buffer, uint32_t length,
                                   uint8_t protocol, uint16_t comid) override;

  // One control request on the held handle, waited for to its end; 1167 when the handle is
  // not valid.
  uint32_t overlapped_ioctl(uint32_t code, const void* in, uint32_t in_length, void* out,
                            uint32_t out_length, uint32_t* bytes_returned);

 private:
  bool handle_valid() const { return handle && handle->valid(); }

  PathOpener opener_;
};

}  // namespace zolva
