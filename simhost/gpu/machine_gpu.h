// The emulated GPU of a simulated machine (simhost/machine): the description is member "gpu" of
// host.json, the state NVML changes lives in member "gpu" of state.json, and faults of the
// machine's shared registry at points "gpu.<function>" reach the runtime calls.
//
// state.json "gpu": {"devices": {"<uuid>": {"driver_model": "TCC"|"WDDM",
//   "pending_driver_model": ..., "switch_boot": <boot_count when the switch was asked>,
//   "compute_mode": "default"|"prohibited"|"exclusive_process"}}}
// A pending driver-model switch takes effect once boot_count has grown past switch_boot, so
// `zolva-simhost reboot` completes it without knowing the GPU.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "simhost/gpu/config.h"
#include "simhost/gpu/emulator.h"

namespace simhost {
class Machine;
}

namespace simhost::gpu {

// The process-wide emulator of the machine ZOLVA_SIMHOST selects, made on first use. A machine
// that cannot be opened gives a GPU runtime without a driver (every CUDA call answers 35,
// NVML 9) after an error log line naming the reason: the host code then fails as it would on
// a machine without the GPU driver.
Emulator& machine_emulator();

// An emulator of `machine` (tests make their own). Throws std::invalid_argument naming the
// member for a bad "gpu" description, simhost::MachineError for an unreadable state.json.
std::unique_ptr<Emulator> make_machine_emulator(std::shared_ptr<const Machine> machine);

// The two halves of the state.json member, pure for tests.
void apply_saved_gpu_state(GpuConfig& config, const nlohmann::json& state);
void record_gpu_state(nlohmann::json& state, const std::string& uuid,
                      const DevicePersistentState& s);

}  // namespace simhost::gpu
