#pragma once

#include <memory>

#include "zolvaserver/led/ipmi_transport.h"

namespace zolva {

// Raw IPMI to the simulated machine's BMC (simhost/bmc). Opening the connection finds the
// machine's BMC afresh (host.json member "bmc"); a machine without one, or a fault at point
// "bmc.open", fails the open as a missing IPMI provider would (-19). A request to another
// responder than the BMC times out (-110).
class IpmiSimhostTransport : public IpmiTransport {
 public:
  IpmiSimhostTransport();
  ~IpmiSimhostTransport() override;

  int cmdraw(uint8_t cmd, uint8_t netfn, uint8_t lun, uint8_t sa, uint8_t bus, const uint8_t* sdata,
             int slen, uint8_t* rdata, int* rlen, uint8_t* ccode) override;
  bool is_open() const override;
  void close() override;

 private:
  struct Connection;
  std::unique_ptr<Connection> connection_;
};

}  // namespace zolva
