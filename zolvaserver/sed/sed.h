#pragma once
// Entry points of the self-encrypting-drive client, called by the RAID core when a local
// NVMe drive with a configured password comes up or arrives. Each call builds its own device
// and buffers; no lock is taken. Failures are logged at error level (the drive's instance and
// the result only, never the password or anything derived from it) and answered with -13.

#include <cstdint>
#include <memory>
#include <string>

#include "zolvaserver/sed/opal_control_port.h"

namespace zolva {

// Level 0 Discovery: 0 with `locked_out` true when the drive's global range is locked (false,
// with 0, for a drive that does not support the security protocol: nothing is locked), or -13.
int sed_query_locked(std::shared_ptr<OpalControlPort> handle, uint32_t instance, bool& locked_out);

// Unlocks the drive's global locking range with `password` when it is locked: 0 when it was
// not locked or is now unlocked, else -13. The password is used up to its first zero byte.
int sed_unlock(std::shared_ptr<OpalControlPort> handle, uint32_t instance,
               const std::string& password);

// What an unlock attempt came to, for the administrator: `result` as sed_unlock's, and for a
// failure the step and the drive's Windows error, with its meaning ("UnlockGlobalRange failed:
// error 1380 (the drive refused the key)"); never the password or anything derived from it.
struct SedUnlockOutcome {
  int result = 0;
  std::string failure;  // empty when result is 0
};
// sed_unlock with the reason of a failure. With `prove_key` a drive that is not locked is
// given the same Set all the same (clearing locks that are clear changes nothing), so that a
// wrong key is found before the drive locks again.
SedUnlockOutcome sed_unlock_outcome(std::shared_ptr<OpalControlPort> handle, uint32_t instance,
                                    const std::string& password, bool prove_key = false);

// The text of an Opal client's Windows error: its number and what it means.
std::string sed_error_text(uint32_t error);

// Whether the drive is self-encrypting, by Level 0 Discovery: 1 when it answers, 0 when it
// does not support the security protocol (as sed_query_locked, it has nothing locked), -13
// when the query failed.
int sed_query_supported(std::shared_ptr<OpalControlPort> handle, uint32_t instance);

}  // namespace zolva
