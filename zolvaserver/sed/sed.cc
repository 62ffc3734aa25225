/*
 * Tells whether a drive is self-encrypting or locked, and unlocks its global range. Each operation
 * builds a fresh device object and runs Level 0 Discovery before anything else, since the locked
 * state is asked of the device only after that succeeded. Standard exceptions are caught here and
 * become the same negative result as a refused request, so callers deal with return values alone.
 */
#include "zolvaserver/sed/sed.h"

#include <spdlog/spdlog.h>

#include <exception>

#include "zolvaserver/sed/opal_device.h"
#include "zolvaserver/sed/opal_errors.h"

namespace zolva {

namespace {
// The negated EACCES of Linux, returned for failures of every kind, not only for a refused key.
constexpr int kPermissionDenied = -13;
}  // namespace

// locked_out is written only when the result is 0; after a failure it still holds the caller's
// value.
int sed_query_locked(std::shared_ptr<OpalControlPort> handle, uint32_t instance, bool& locked_out) {
  try {
    CZolvaOpalDevice device(std::move(handle), instance);
    const uint32_t r = device.opal_discovery0();
    if (r == kOpalNotSupported) {
      // A drive without the security protocol is not self-encrypting: it has nothing locked.
      spdlog::info("Drive {} does not support the locking query; not locked", instance);
      locked_out = false;
      return 0;
    }
    if (r != kOpalSuccess) {
      spdlog::error("Try SED Discovery0 failed({})", r);
      return kPermissionDenied;
    }
    locked_out = device.opal_is_locked();
    return 0;
  } catch (const std::exception& e) {
    spdlog::error("SED query of drive {} failed: {}", instance, e.what());
    return kPermissionDenied;
  }
}

std::string sed_error_text(uint32_t error) {
  // Stays null for a code without a case below, and the text is then the number alone.
  const char* meaning = nullptr;
  switch (error) {
    case kOpalNotSupported:
      meaning = "the drive does not support the security protocol";
      break;
    case kOpalInvalidParameter:
      meaning = "the request was refused as invalid";
      break;
    case kOpalDeviceNotConnected:
      meaning = "the drive is not connected";
      break;
    case kOpalInternalError:
      meaning = "the drive refused the change of its locking range";
      break;
    case kOpalLogonNotGranted:
      meaning = "the drive refused the key";
      break;
    case kOpalTimeout:
      meaning = "the drive did not answer in time";
      break;
    default:
      break;
  }
  const std::string number = "error " + std::to_string(error);
  return meaning == nullptr ? number : number + " (" + meaning + ")";
}

SedUnlockOutcome sed_unlock_outcome(std::shared_ptr<OpalControlPort> handle, uint32_t instance,
                                    const std::string& password, bool prove_key) {
  SedUnlockOutcome out;
  // Failure is the starting value, so the error paths only add their reason and the two success
  // paths set 0.
  out.result = kPermissionDenied;
  try {
    CZolvaOpalDevice device(std::move(handle), instance);
    uint32_t r = device.opal_discovery0();
    if (r != kOpalSuccess) {
      spdlog::error("Try SED Discovery0 failed({})", r);
      out.failure = "Discovery0 failed: " + sed_error_text(r);
      return out;
    }
    // An unlocked drive returns here before the password is used, so a wrong one goes unnoticed
    // unless prove_key is set.
    if (!device.opal_is_locked() && !prove_key) {
      out.result = 0;
      return out;
    }
    r = device.opal_unlock_global_range(password.c_str());
    // The call can succeed while the drive answers with a refusing method status, so both are
    // checked. The failure text names the call's error if there is one, otherwise the method
    // status.
    if (r == kOpalSuccess && device.last_status == kOpalStatusSuccess) {
      out.result = 0;
      return out;
    }
    spdlog::error("UnlockGlobalRange failed({}) ({})", r, device.last_status);
    out.failure = r != kOpalSuccess ? "UnlockGlobalRange failed: " + sed_error_text(r)
                                    : "UnlockGlobalRange failed: method status " +
                                          std::to_string(device.last_status);
    return out;
  } catch (const std::exception& e) {
    spdlog::error("SED unlock of drive {} failed: {}", instance, e.what());
    out.failure = std::string("SED unlock failed: ") + e.what();
    return out;
  }
}

int sed_unlock(std::shared_ptr<OpalControlPort> handle, uint32_t instance,
               const std::string& password) {
  // prove_key keeps its default of false, and the failure text is dropped.
  return sed_unlock_outcome(std::move(handle), instance, password).result;
}

// The answer has three states, so it must be compared and not used as a condition: -13 would count
// as true.
int sed_query_supported(std::shared_ptr<OpalControlPort> handle, uint32_t instance) {
  try {
    CZolvaOpalDevice device(std::move(handle), instance);
    const uint32_t r = device.opal_discovery0();
    if (r == kOpalNotSupported) return 0;
    if (r != kOpalSuccess) {
      spdlog::error("Try SED Discovery0 failed({})", r);
      return kPermissionDenied;
    }
    return 1;
  } catch (const std::exception& e) {
    spdlog::error("SED query of drive {} failed: {}", instance, e.what());
    return kPermissionDenied;
  }
}

}  // namespace zolva
