// Requests to the emulated GPU of the process that runs a simulated machine's service, as
// `zolva-simhost gpu ...` makes them: appended to state.json member "gpu"."requests" (under the
// state lock); the primary grid of that process looks at state.json at most every 10 ms (a
// cheap snapshot while nothing changed), takes every waiting request and applies it to its
// kernels' control (queue_kernels.h). Requests made while no grid runs wait for the next run;
// a machine with two running services would give each request to one of them.
//
// Requests (JSON objects, checked by check_gpu_request):
//   {"kind": "fail_drive", "instance": 0..31}          the GPU writes state 3 (failed)
//   {"kind": "missing_drive", "instance": 0..31}       state 6 (missing)
//   {"kind": "dma_errors", "instance": 0..31, "count": N}  adds N to the DMA error count
//   {"kind": "assert", "messages": ["..."]}            assertion with messages in the ring
//   {"kind": "cc_find", "dg": 0..3, "block": B, "count": N}  plants inconsistencies (units B..)
//   {"kind": "rate", "sectors_per_step": N}            pace of init, resync, rebuild, check
//   {"kind": "stall_warp", "grid": 1|2, "block": B, "warp": W, "stalled": bool}
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

namespace simhost {
class Machine;
class StateStore;
}  // namespace simhost

namespace simhost::gpu {

class QueueKernelControl;

// Throws std::invalid_argument naming the member ("dg: expected 0 to 3, got 4").
void check_gpu_request(const nlohmann::json& request);

// Checks and appends one request.
void post_gpu_request(StateStore& state, const nlohmann::json& request);

// Requests still waiting for a running grid.
std::vector<nlohmann::json> waiting_gpu_requests(const StateStore& state);

// Applies one checked request to the kernels' control.
void apply_gpu_request(QueueKernelControl& control, const nlohmann::json& request);

// The poll a machine's emulator installs on its control (QueueKernelControl::set_poll).
std::function<void(QueueKernelControl&)> machine_request_poll(
    std::shared_ptr<const Machine> machine,
    std::chrono::milliseconds interval = std::chrono::milliseconds(10));

}  // namespace simhost::gpu
