#pragma once
// The simulated drives behind the kernel driver's security send and receive, one per NVMe
// controller. The kernel driver routes each Opal request by instance to its controller and
// hands it to the responder hook, which answers as that controller's drive.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "simhost/opal/opal_drive.h"

namespace simhost {

enum class OpalDirection { send, receive };

struct OpalTransfer {
  uint8_t protocol = 0;
  uint16_t comid = 0;
  OpalDirection direction = OpalDirection::send;
  std::span<const uint8_t> data;  // send: the bytes sent
  uint32_t length = 0;            // receive: the bytes asked for
};

// (controller, transfer) -> reply.
using OpalResponderHook =
    std::function<OpalReply(const std::string& controller, const OpalTransfer&)>;

class OpalDriveSet {
 public:
  // Adds (or replaces) the drive of `controller`.
  std::shared_ptr<OpalDrive> add(const std::string& controller, OpalDriveConfig config);
  // Null when the controller has no drive.
  std::shared_ptr<OpalDrive> find(const std::string& controller) const;

  // Answers one transfer. A controller without a drive has no security protocol: 50.
  OpalReply respond(const std::string& controller, const OpalTransfer& transfer) const;
  // A hook bound to this set (which must outlive it).
  OpalResponderHook hook() const;

  // Power cycle of the machine: every drive locks again.
  void lock_all();

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<OpalDrive>> drives_;
};

// A copy of a security-send buffer with the HostChallenge bytes of a StartSession replaced
// by zeros, so that journals and logs never hold the credential. Other buffers are copied
// unchanged.
std::vector<uint8_t> opal_redact_secrets(std::span<const uint8_t> send_data);

}  // namespace simhost
