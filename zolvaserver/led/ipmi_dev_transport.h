#pragma once

#include <string>

#include "zolvaserver/led/ipmi_transport.h"

namespace zolva {

// Raw IPMI through the Linux kernel's IPMI interface (/dev/ipmi0): the system interface to
// the BMC for responder address 0x20 on bus 0, IPMB addressing on channel `bus` otherwise.
// The device is opened by a request when closed, and closed by close().
class IpmiDevTransport : public IpmiTransport {
 public:
  explicit IpmiDevTransport(std::string device_path = "/dev/ipmi0", int timeout_ms = 5000);
  ~IpmiDevTransport() override;

  // Transport errors are negated errno values (-ENOENT when there is no IPMI device,
  // -ETIMEDOUT when the BMC does not answer within the time limit).
  int cmdraw(uint8_t cmd, uint8_t netfn, uint8_t lun, uint8_t sa, uint8_t bus, const uint8_t* sdata,
             int slen, uint8_t* rdata, int* rlen, uint8_t* ccode) override;
  bool is_open() const override { return fd_ >= 0; }
  void close() override;

 private:
  std::string path_;
  int timeout_ms_;
  int fd_ = -1;
  long next_msgid_ = 1;
};

}  // namespace zolva
