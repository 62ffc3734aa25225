// The emulator's NVML calls: device lookup, identity, compute mode, driver model, clocks.
#include <spdlog/spdlog.h>

#include <cstring>

#include "simhost/gpu/emulator.h"
#include "simhost/gpu/emulator_device.h"

namespace simhost::gpu {

using namespace zolva::gpu;

namespace {

// Copies text with its terminating NUL, so the buffer needs one byte more than the string: 40
// characters need a length of at least 41. On either error out is left untouched; a text that does
// not fit is refused, not cut short.
nvmlReturn_t copy_text(const std::string& text, char* out, unsigned length) {
  if (!out) return NVML_ERROR_INVALID_ARGUMENT;
  if (length < text.size() + 1) return NVML_ERROR_INSUFFICIENT_SIZE;
  std::memcpy(out, text.c_str(), text.size() + 1);
  return NVML_SUCCESS;
}

}  // namespace

// Common gate of the NVML calls except nvmlInit_v2. The order decides which error wins: injected
// fault, missing driver, missing initialisation, unknown handle. With a null out the handle is
// ignored. mu_ is held just for the count check and is free again on return, so callers lock it
// themselves for device state.
nvmlReturn_t Emulator::enter_nvml(const char* fn, std::string_view subject, nvmlDevice_t device,
                                  Device** out) {
  // An injected fault comes before the other checks, so it can be returned even without a driver
  // or before nvmlInit_v2.
  if (auto injected = faults_.on_call(fn, subject)) return static_cast<nvmlReturn_t>(*injected);
  if (!config_.driver) return NVML_ERROR_DRIVER_NOT_LOADED;
  {
    std::lock_guard lock(mu_);
    if (nvml_refs_ == 0) return NVML_ERROR_UNINITIALIZED;
  }
  // A handle is the address of a Device's nvml_token. It is compared with each device's token
  // address and not dereferenced, so an arbitrary or null pointer ends in
  // NVML_ERROR_INVALID_ARGUMENT.
  if (out) {
    *out = nullptr;
    for (auto& d : devices_) {
      if (reinterpret_cast<nvmlDevice_t>(&d->nvml_token) == device) *out = d.get();
    }
    if (!*out) return NVML_ERROR_INVALID_ARGUMENT;
  }
  return NVML_SUCCESS;
}

// Repeats the fault and driver checks of enter_nvml instead of calling it, because that gate would
// refuse the first call while the count is still 0. Initialisations are counted: two of them need
// two shutdowns before calls are refused again.
nvmlReturn_t Emulator::nvmlInit_v2() {
  if (auto injected = faults_.on_call("nvmlInit_v2", {})) {
    return static_cast<nvmlReturn_t>(*injected);
  }
  if (!config_.driver) return NVML_ERROR_DRIVER_NOT_LOADED;
  std::lock_guard lock(mu_);
  ++nvml_refs_;
  return NVML_SUCCESS;
}

nvmlReturn_t Emulator::nvmlShutdown() {
  // NVML_SUCCESS is 0, so the branch is taken just for errors. With a count of 0 the gate answers
  // NVML_ERROR_UNINITIALIZED and the decrement is not reached.
  if (nvmlReturn_t e = enter_nvml("nvmlShutdown", {}, nullptr, nullptr)) return e;
  std::lock_guard lock(mu_);
  --nvml_refs_;
  return NVML_SUCCESS;
}

nvmlReturn_t Emulator::nvmlDeviceGetCount_v2(unsigned* count) {
  if (nvmlReturn_t e = enter_nvml("nvmlDeviceGetCount_v2", {}, nullptr, nullptr)) return e;
  if (!count) return NVML_ERROR_INVALID_ARGUMENT;
  *count = static_cast<unsigned>(devices_.size());
  return NVML_SUCCESS;
}

nvmlReturn_t Emulator::nvmlDeviceGetHandleByIndex_v2(unsigned index, nvmlDevice_t* device) {
  if (nvmlReturn_t e = enter_nvml("nvmlDeviceGetHandleByIndex_v2", {}, nullptr, nullptr)) {
    return e;
  }
  // With two devices, index 2 is the first one refused. The handle handed out is the same token
  // address that the UUID lookup gives.
  if (!device || index >= devices_.size()) return NVML_ERROR_INVALID_ARGUMENT;
  *device = reinterpret_cast<nvmlDevice_t>(&devices_[index]->nvml_token);
  return NVML_SUCCESS;
}

nvmlReturn_t Emulator::nvmlDeviceGetHandleByUUID(const char* uuid, nvmlDevice_t* device) {
  // The UUID is the fault subject, so a fault can be aimed at one device. A null uuid becomes an
  // empty string here, because a string_view must not be built from a null pointer; the argument
  // check after the gate then refuses it.
  if (nvmlReturn_t e =
          enter_nvml("nvmlDeviceGetHandleByUUID", uuid ? uuid : "", nullptr, nullptr)) {
    return e;
  }
  if (!uuid || !device) return NVML_ERROR_INVALID_ARGUMENT;
  for (auto& d : devices_) {
    // Compares the text exactly, including case. If two devices shared a UUID, the first in
    // devices_ would win.
    if (d->cfg.uuid == uuid) {
      *device = reinterpret_cast<nvmlDevice_t>(&d->nvml_token);
      return NVML_SUCCESS;
    }
  }
  spdlog::debug("simhost gpu: nvmlDeviceGetHandleByUUID: no device {}", uuid);
  return NVML_ERROR_NOT_FOUND;
}

nvmlReturn_t Emulator::nvmlDeviceGetUUID(nvmlDevice_t device, char* uuid, unsigned length) {
  // May stay uninitialised: enter_nvml sets it before it returns success, and on an error the
  // method returns without using it. The other device calls use the same pattern.
  Device* d;
  if (nvmlReturn_t e = enter_nvml("nvmlDeviceGetUUID", {}, device, &d)) return e;
  return copy_text(d->cfg.uuid, uuid, length);
}

nvmlReturn_t Emulator::nvmlDeviceGetName(nvmlDevice_t device, char* name, unsigned length) {
  Device* d;
  if (nvmlReturn_t e = enter_nvml("nvmlDeviceGetName", {}, device, &d)) return e;
  return copy_text(d->cfg.name, name, length);
}

nvmlReturn_t Emulator::nvmlDeviceGetComputeMode(nvmlDevice_t device, nvmlComputeMode_t* mode) {
  Device* d;
  if (nvmlReturn_t e = enter_nvml("nvmlDeviceGetComputeMode", {}, device, &d)) return e;
  if (!mode) return NVML_ERROR_INVALID_ARGUMENT;
  std::lock_guard lock(mu_);
  *mode = static_cast<nvmlComputeMode_t>(d->persistent.compute_mode);
  return NVML_SUCCESS;
}

nvmlReturn_t Emulator::nvmlDeviceSetComputeMode(nvmlDevice_t device, nvmlComputeMode_t mode) {
  Device* d;
  if (nvmlReturn_t e = enter_nvml("nvmlDeviceSetComputeMode", {}, device, &d)) return e;
  // Has to come before the check below, which would answer NVML_ERROR_INVALID_ARGUMENT for this
  // defined but unsupported mode.
  if (mode == NVML_COMPUTEMODE_EXCLUSIVE_THREAD) return NVML_ERROR_NOT_SUPPORTED;
  if (mode != NVML_COMPUTEMODE_DEFAULT && mode != NVML_COMPUTEMODE_PROHIBITED &&
      mode != NVML_COMPUTEMODE_EXCLUSIVE_PROCESS) {
    return NVML_ERROR_INVALID_ARGUMENT;
  }
  {
    // The driver model is tested and the mode written under one hold of mu_. The mode value was
    // checked earlier, so an undefined mode on a display-model device gives
    // NVML_ERROR_INVALID_ARGUMENT, not NVML_ERROR_NOT_SUPPORTED.
    std::lock_guard lock(mu_);
    // Under the display driver model the compute mode cannot be changed.
    if (!d->persistent.tcc) return NVML_ERROR_NOT_SUPPORTED;
    d->persistent.compute_mode = mode;
  }
  // Called after the block has released mu_; moved inside, it would run with the mutex held.
  notify_state(d->index);
  return NVML_SUCCESS;
}

nvmlReturn_t Emulator::nvmlDeviceGetDriverModel(nvmlDevice_t device, nvmlDriverModel_t* current,
                                                nvmlDriverModel_t* pending) {
  Device* d;
  if (nvmlReturn_t e = enter_nvml("nvmlDeviceGetDriverModel", {}, device, &d)) return e;
  // Either pointer may be null if the caller wants one of the two values, but not both.
  if (!current && !pending) return NVML_ERROR_INVALID_ARGUMENT;
  std::lock_guard lock(mu_);
  // TCC is reported as NVML_DRIVER_WDM. The two values differ between a switch and the next
  // reboot.
  if (current) *current = d->persistent.tcc ? NVML_DRIVER_WDM : NVML_DRIVER_WDDM;
  if (pending) *pending = d->persistent.pending_tcc ? NVML_DRIVER_WDM : NVML_DRIVER_WDDM;
  return NVML_SUCCESS;
}

nvmlReturn_t Emulator::nvmlDeviceSetDriverModel(nvmlDevice_t device, nvmlDriverModel_t model,
                                                unsigned flags) {
  Device* d;
  if (nvmlReturn_t e = enter_nvml("nvmlDeviceSetDriverModel", {}, device, &d)) return e;
  // Any flag bit other than nvmlFlagForce is refused. The force flag itself changes nothing here:
  // the model is stored the same way with or without it.
  if ((model != NVML_DRIVER_WDDM && model != NVML_DRIVER_WDM) || (flags & ~nvmlFlagForce)) {
    return NVML_ERROR_INVALID_ARGUMENT;
  }
  {
    std::lock_guard lock(mu_);
    d->persistent.pending_tcc = model == NVML_DRIVER_WDM;  // takes effect at the next reboot
  }
  notify_state(d->index);
  return NVML_SUCCESS;
}

nvmlReturn_t Emulator::nvmlDeviceGetClockInfo(nvmlDevice_t device, nvmlClockType_t type,
                                              unsigned* mhz) {
  Device* d;
  if (nvmlReturn_t e = enter_nvml("nvmlDeviceGetClockInfo", {}, device, &d)) return e;
  if (!mhz) return NVML_ERROR_INVALID_ARGUMENT;
  std::lock_guard lock(mu_);
  // Locked clocks cap what the SM runs at; the configured clock is what it can reach now.
  unsigned sm = d->sm_clock_mhz;
  // The lock lowers the clock but does not raise it, and min_mhz plays no part: with a maximum of
  // 1485, 1500 reads as 1485 and 1400 stays 1400.
  if (d->locks.locked && sm > d->locks.max_mhz) sm = d->locks.max_mhz;
  switch (type) {
    case NVML_CLOCK_GRAPHICS:
    case NVML_CLOCK_SM:
      *mhz = sm;
      return NVML_SUCCESS;
    case NVML_CLOCK_MEM:
      *mhz = d->cfg.mem_clock_mhz;
      return NVML_SUCCESS;
    // Derived from the capped SM clock, so a lock lowers it too: 1485 gives 5940 / 5 = 1188.
    // Multiplying first keeps the integer division from losing more than the final fraction.
    case NVML_CLOCK_VIDEO:
      *mhz = sm * 4 / 5;
      return NVML_SUCCESS;
  }
  return NVML_ERROR_INVALID_ARGUMENT;
}

nvmlReturn_t Emulator::nvmlDeviceSetGpuLockedClocks(nvmlDevice_t device, unsigned min_mhz,
                                                    unsigned max_mhz) {
  Device* d;
  if (nvmlReturn_t e = enter_nvml("nvmlDeviceSetGpuLockedClocks", {}, device, &d)) return e;
  // Tested before the range, so a device below compute capability 7 answers
  // NVML_ERROR_NOT_SUPPORTED even when min_mhz exceeds max_mhz.
  if (d->cfg.cc_major < 7) return NVML_ERROR_NOT_SUPPORTED;
  if (min_mhz > max_mhz) return NVML_ERROR_INVALID_ARGUMENT;
  std::lock_guard lock(mu_);
  // Replaces an earlier lock as a whole. Equal limits are accepted, and the values are not
  // compared with the clocks of the device.
  d->locks = {true, min_mhz, max_mhz};
  return NVML_SUCCESS;
}

nvmlReturn_t Emulator::nvmlDeviceResetGpuLockedClocks(nvmlDevice_t device) {
  Device* d;
  if (nvmlReturn_t e = enter_nvml("nvmlDeviceResetGpuLockedClocks", {}, device, &d)) return e;
  if (d->cfg.cc_major < 7) return NVML_ERROR_NOT_SUPPORTED;
  std::lock_guard lock(mu_);
  d->locks = {};
  return NVML_SUCCESS;
}

}  // namespace simhost::gpu
