#include "zolvaserver/sed/sed.h"

#include <spdlog/spdlog.h>

#include <exception>

#include "zolvaserver/sed/opal_device.h"
#include "zolvaserver/sed/opal_errors.h"

namespace zolva {

namespace {
constexpr int kPermissionDenied = -13;
}  // namespace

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

int sed_unlock(std::shared_ptr<OpalControlPort> handle, uint32_t instance,
               const std::string& password) {
  try {
    CZolvaOpalDevice device(std::move(handle), instance);
    uint32_t r = device.opal_discovery0();
    if (r != kOpalSuccess) {
      spdlog::error("Try SED Discovery0 failed({})", r);
      return kPermissionDenied;
    }
    if (!device.opal_is_locked()) return 0;
    r = device.opal_unlock_global_range(password.c_str());
    if (r == kOpalSuccess && device.last_status == kOpalStatusSuccess) return 0;
    spdlog::error("UnlockGlobalRange failed({}) ({})", r, device.last_status);
    return kPermissionDenied;
  } catch (const std::exception& e) {
    spdlog::error("SED unlock of drive {} failed: {}", instance, e.what());
    return kPermissionDenied;
  }
}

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
