// Description of the emulated GPUs: member "gpu" of a simulated machine's host.json.
// Every field is optional; README.md lists the members, their defaults and their meaning.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace simhost::gpu {

// Makes the Nth call (1-based, counted per rule among the calls it matches) of a runtime function
// fail with `error`, `count` times in a row (0: every call from the Nth on). The call fails
// before it does anything; an injected sticky CUDA error (700, 702, 710, 714..719) also poisons
// the device as a real one would.
struct FaultRule {
  std::string call;   // function name as in the runtime interface, e.g. "cudaHostRegister"
  std::string match;  // when set, only calls naming it: kernel, symbol or NVML UUID
  std::uint64_t nth = 1;
  std::uint64_t count = 1;
  int error = 999;  // in the number family of the call (cudaError_t, CUresult, nvmlReturn_t)
};

struct DeviceConfig {
  std::string name = "Zolva Simulated GPU";
  std::uint32_t pci_domain = 0;
  std::uint32_t pci_bus = 0x3b;
  std::uint32_t pci_device = 0;
  // NVML form "GPU-xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lower case; empty: default_uuid(index)
  std::string uuid;
  int multiprocessors = 20;
  int cc_major = 8;
  int cc_minor = 6;
  std::uint64_t memory_bytes = 8ull << 30;  // device memory; reserved lazily, touched pages only
  unsigned sm_clock_mhz = 1800;             // what the SM clock reads when not locked lower
  unsigned mem_clock_mhz = 7000;
  bool tcc = true;          // driver model running now (false: WDDM)
  bool pending_tcc = true;  // driver model after the next reboot
  int compute_mode = 3;     // nvmlComputeMode_t; a machine made by init is exclusive-process
  std::uint64_t stack_size = 1024;               // initial cudaLimitStackSize, bytes per thread
  bool p2p_tokens = false;                       // cuPointerGetAttribute(P2P_TOKENS) succeeds
  std::uint64_t shared_mem_per_block_optin = 0;  // 0: the value of the compute capability
};

// Pace of the emulated persistent kernels (host.json "gpu.kernels").
struct KernelPace {
  unsigned step_ms = 2;                         // one step of every warp
  std::uint64_t sectors_per_step = 1ull << 20;  // init, resync, rebuild and check progress
};

struct GpuConfig {
  bool driver = true;          // false: no GPU driver installed (CUDA answers 35)
  int driver_version = 12020;  // cudaDriverGetVersion
  int runtime_version = 0;     // cudaRuntimeGetVersion; 0: same as the driver
  std::vector<DeviceConfig> devices{DeviceConfig{}};
  std::vector<FaultRule> faults;
  KernelPace kernels;
};

// Parses member "gpu" (a null or absent member gives the defaults). Unknown members, wrong
// types and bad values throw std::invalid_argument naming the member, e.g.
// "gpu.devices[1].compute_capability: expected \"major.minor\", got \"8\"".
GpuConfig parse_gpu_config(const nlohmann::json& gpu);

// The full description with every default written out (what `zolva-simhost init` stores).
nlohmann::json gpu_config_to_json(const GpuConfig& config);

// The UUID a device gets when its description names none.
std::string default_uuid(unsigned index);

// Bytes of shared memory a block may opt in to on a compute capability.
std::uint64_t default_shared_optin(int major, int minor);

namespace detail {
// For the parsers of the GPU's descriptions: throws std::invalid_argument "<path>: <why>".
[[noreturn]] void bad(const std::string& path, const std::string& why);
}  // namespace detail

}  // namespace simhost::gpu
