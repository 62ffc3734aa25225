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

// The platform's transport: the WMI IPMI provider (class Microsoft_IPMI in ROOT\WMI).
std::unique_ptr<IpmiTransport> make_platform_ipmi_transport();

// Raw IPMI through the WMI IPMI provider. Opening the connection initialises COM on the calling
// thread (multithreaded), connects to ROOT\WMI, finds the provider's instance (its __RELPATH)
// and the in-parameters of its method RequestResponse; a request spawns those parameters, calls
// the method and reads CompletionCode and ResponseData (the completion code, then the answer's
// data bytes). close() releases the objects and uninitialises COM, so a connection is opened and
// closed on one thread. Transport errors: -ENODEV when the provider or its instance cannot be
// reached, -ETIMEDOUT when nothing answered, -EIO when the call failed otherwise, -EINVAL for a
// bus other than 0 (the provider addresses the BMC's own bus only) or bad arguments.
class IpmiWmiTransport : public IpmiTransport {
 public:
  IpmiWmiTransport();
  ~IpmiWmiTransport() override;

  int cmdraw(uint8_t cmd, uint8_t netfn, uint8_t lun, uint8_t sa, uint8_t bus, const uint8_t* sdata,
             int slen, uint8_t* rdata, int* rlen, uint8_t* ccode) override;
  bool is_open() const override { return connection_ != nullptr; }
  void close() override;

 private:
  struct Connection;
  int open();
  std::unique_ptr<Connection> connection_;
};

}  // namespace zolva
