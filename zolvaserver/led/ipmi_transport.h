#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace zolva {

// Raw IPMI requests to the baseboard management controller. The steps are those of a raw
// transport: a request opens the connection when none is open; close() releases it. The
// LED code closes the connection after every request, so each request opens its own.
class IpmiTransport {
 public:
  virtual ~IpmiTransport() = default;

  // Sends one request (network function, command, LUN, responder address, bus, data) and
  // waits for its answer. 0 when the BMC answered: ccode holds the completion code and
  // rdata the answer's data bytes after it, *rlen (in: the buffer size) their number. A
  // negative number is a transport error: nothing was answered.
  virtual int cmdraw(uint8_t cmd, uint8_t netfn, uint8_t lun, uint8_t sa, uint8_t bus,
                     const uint8_t* sdata, int slen, uint8_t* rdata, int* rlen, uint8_t* ccode) = 0;
  virtual bool is_open() const = 0;
  virtual void close() = 0;
};

// The process-wide transport (its connection is process-wide), made on first use by
// make_platform_ipmi_transport. Use it only with ipmi_mutex() held.
IpmiTransport& ipmi_transport();
std::mutex& ipmi_mutex();

// Replaces the process-wide transport; null goes back to the platform's on next use.
void set_ipmi_transport(std::unique_ptr<IpmiTransport> transport);

// The platform's transport: on these machines the simulated machine's BMC (host.json
// member "bmc"), or the kernel's IPMI device when that member says "transport": "device".
std::unique_ptr<IpmiTransport> make_platform_ipmi_transport();

}  // namespace zolva
