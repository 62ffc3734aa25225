// The GPU module the service carries ("gpu_queue"), as the emulator loads it: every device
// symbol the host code writes or reads, with its size, and the emulated kernels.
// Kernels: f81 (table validation, f81.h) and the persistent grids with their set-up kernels
// (queue_kernels.h).
#pragma once

#include <cstdint>
#include <memory>

#include "simhost/gpu/module.h"

namespace simhost::gpu {

namespace sym {
constexpr std::uint64_t kDmaPool = 4264;
constexpr std::uint64_t kAddrOffs = 4096;
constexpr std::uint64_t kNvmeQps = 331776;  // 2592 entries of 128 bytes
constexpr std::uint64_t kPaddrTbls = 1024;  // kern_paddr_tbls, gpu_paddr_tbls
constexpr std::uint64_t kBar1Word = 8;      // bar1_paddr_base .. bar1_gaddr_pdp2p
constexpr std::uint64_t kBar1CounterPages = 24;
constexpr std::uint64_t kCcEventList = 65536;  // 8192 entries of 8 bytes
constexpr std::uint64_t kRaidCmdPool = 4210688;
constexpr std::uint64_t kPjobPool = 136314904;
}  // namespace sym

class QueueKernelControl;

// The module with kernels driven by `control` (queue_kernels.h); without one, by a control of
// its own that nobody drives.
Module make_gpu_queue_module();
Module make_gpu_queue_module(std::shared_ptr<QueueKernelControl> control);

}  // namespace simhost::gpu
