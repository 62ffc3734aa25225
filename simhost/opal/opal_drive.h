#pragma once
// A simulated TCG Opal 2.0 drive: Level 0 Discovery, the Session Manager's StartSession with
// the Admin1 credential checked by deriving it from the configured password, Set on the
// Locking_GlobalRange object, EndSession, and the lock state of the namespace behind it.
//
// Strict: a transfer with a wrong protocol, ComID or ComPacket header is refused with 87 and
// its violation text is given back for the journal. Thread-safe.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "simhost/opal/opal_drive_config.h"

namespace simhost {

inline constexpr uint32_t kOpalErrorNotSupported = 50;      // ERROR_NOT_SUPPORTED
inline constexpr uint32_t kOpalErrorInvalidParameter = 87;  // ERROR_INVALID_PARAMETER

// What a security send or receive gives back to the kernel driver.
struct OpalReply {
  uint32_t error = 0;         // 0, or the Windows error the request fails with
  std::vector<uint8_t> data;  // receive: exactly the requested length
  std::string violation;      // non-empty: the host broke the protocol (journal it)
};

class OpalDrive {
 public:
  explicit OpalDrive(OpalDriveConfig config);

  OpalReply security_send(uint8_t protocol, uint16_t comid, std::span<const uint8_t> data);
  OpalReply security_receive(uint8_t protocol, uint16_t comid, uint32_t length);

  // True when an access to [offset, offset + length) of the namespace is refused. Only the
  // global range exists, so every byte follows its ReadLocked (reads) or WriteLocked (writes).
  bool is_locked(uint64_t offset, uint64_t length, bool write) const;
  // ReadLocked or WriteLocked of the global range.
  bool locked() const;
  // A power cycle: open sessions and pending answers go, and a drive with locking enabled
  // locks its global range again.
  void lock_all();

  // Called (outside the drive's lock) whenever locked() changes, e.g. to persist it.
  void set_lock_listener(std::function<void(bool locked)> listener);

  bool session_open() const;
  uint32_t failed_authentications() const;
  uint32_t sessions_started() const;

 private:
  struct Session {
    uint32_t tsn = 0;
    uint32_t hsn = 0;
    bool write = false;
    bool admin1 = false;
  };
  struct Answer {
    std::vector<uint8_t> compacket;
    std::chrono::steady_clock::time_point ready_at;
  };

  OpalReply refuse(std::string violation) const;
  std::vector<uint8_t> discovery(uint32_t length) const;
  // Handles a checked ComPacket; returns the answer's payload and its packet's session.
  std::vector<uint8_t> session_manager_call(std::span<const uint8_t> payload,
                                            std::string& violation);
  std::vector<uint8_t> session_call(std::span<const uint8_t> payload, std::string& violation,
                                    bool& ended);
  std::vector<uint8_t> spoil(std::vector<uint8_t> compacket) const;
  bool credential_matches(const std::vector<uint8_t>* challenge);
  bool locked_now() const { return read_locked_ || write_locked_; }
  // Reports a change of locked() that happened while the lock was held.
  void report(bool before, bool after, std::unique_lock<std::mutex>& held);

  const OpalDriveConfig config_;
  const bool locking_enabled_;
  mutable std::mutex mutex_;
  bool read_locked_;
  bool write_locked_;
  std::optional<Session> session_;
  std::optional<Answer> pending_;
  std::vector<uint8_t> expected_credential_;  // derived on first use
  bool credential_ready_ = false;
  uint32_t failed_authentications_ = 0;
  uint32_t sessions_started_ = 0;
  std::function<void(bool)> listener_;
};

}  // namespace simhost
