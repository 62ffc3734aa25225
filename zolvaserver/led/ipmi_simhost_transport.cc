/*
 * Passes raw IPMI requests to the simulated machine's BMC inside the process. cmdraw opens the
 * connection when needed, turns its arguments into a BmcRequest and copies the answer into the
 * caller's buffers. Exceptions from the simulation become negative errno values, so callers see
 * the same kind of result as from a real transport.
 */
#include "zolvaserver/led/ipmi_simhost_transport.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "simhost/bmc/bmc.h"
#include "simhost/machine/faults.h"
#include "simhost/machine/machine.h"

namespace zolva {

struct IpmiSimhostTransport::Connection {
  simhost::Bmc bmc;
};

// Constructor and destructor are defined here because unique_ptr needs the complete Connection
// type, which the header only declares.
IpmiSimhostTransport::IpmiSimhostTransport() = default;
IpmiSimhostTransport::~IpmiSimhostTransport() = default;

bool IpmiSimhostTransport::is_open() const {
  return connection_ != nullptr;
}

void IpmiSimhostTransport::close() {
  connection_.reset();
}

int IpmiSimhostTransport::cmdraw(uint8_t cmd, uint8_t netfn, uint8_t lun, uint8_t sa, uint8_t bus,
                                 const uint8_t* sdata, int slen, uint8_t* rdata, int* rlen,
                                 uint8_t* ccode) {
  if (slen < 0 || !rlen || *rlen < 0 || !ccode) return -EINVAL;
  if (!connection_) {
    try {
      auto machine = simhost::Machine::current();
      if (simhost::hit_fault(*machine, "bmc.open", "")) return -ENODEV;
      auto bmc = simhost::Bmc::of(machine);
      if (!bmc) return -ENODEV;
      connection_ = std::make_unique<Connection>(Connection{std::move(*bmc)});
    } catch (const std::exception& e) {
      spdlog::debug("IPMI: no BMC: {}", e.what());
      return -ENODEV;
    }
  }
  simhost::BmcRequest r;
  r.netfn = netfn;
  r.cmd = cmd;
  r.lun = lun;
  r.responder = sa;
  r.bus = bus;
  r.data.assign(sdata, sdata + slen);
  simhost::BmcAnswer a;
  try {
    a = connection_->bmc.handle(r);
  } catch (const std::exception& e) {
    spdlog::debug("IPMI: BMC failed: {}", e.what());
    return -EIO;
  }
  // This returns before ccode or rlen is written, so the caller's values stay as they were.
  if (!a.delivered) return -ETIMEDOUT;
  *ccode = a.ccode;
  // A longer answer is cut to the caller's buffer: 10 bytes with *rlen 8 copy 8, and *rlen stays
  // 8.
  const int n = std::min<int>(static_cast<int>(a.data.size()), *rlen);
  if (n > 0) std::memcpy(rdata, a.data.data(), static_cast<size_t>(n));
  *rlen = n;
  return 0;
}

}  // namespace zolva
