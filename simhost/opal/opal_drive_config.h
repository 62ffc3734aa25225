#pragma once
// How one simulated self-encrypting drive behaves, as the machine description gives it.

#include <cstdint>
#include <optional>
#include <string>

namespace simhost {

// Answers the drive spoils on request, to test the host's parsing.
enum class OpalMalformed {
  none,
  compacket_length,   // session answers claim a ComPacket Length far beyond the transfer
  truncated_tokens,   // session answers lose the end of their status list
  discovery_overrun,  // Level 0 data announces more than it holds; a descriptor crosses the end
};

// "none", "compacket_length", "truncated_tokens", "discovery_overrun"; nullopt otherwise.
std::optional<OpalMalformed> parse_opal_malformed(const std::string& text);
const char* opal_malformed_name(OpalMalformed m);

struct OpalDriveConfig {
  // False: the drive has no TCG security protocol; every transfer fails with 50.
  bool supported = true;
  // The global range starts read- and write-locked (as after a power cycle).
  bool locked = false;
  // The Admin1 credential of the Locking SP is derived from this password. Locking is
  // enabled when a password is set or the drive starts locked.
  std::string password;
  // An answer becomes ready this long after its command; until then a receive gets an
  // empty ComPacket.
  uint32_t answer_delay_ms = 0;
  OpalMalformed malformed = OpalMalformed::none;
  uint16_t base_comid = 0x07FE;
  // The TPer session number the drive hands out.
  uint32_t tper_session = 4096;
  // The method status a well-formed, authorised Set on the global range is answered with;
  // anything but 0 refuses it and leaves the range as it was.
  uint8_t set_status = 0;
};

}  // namespace simhost
