// The GPU module the service carries ("gpu_queue"), as the emulator loads it: every device
// symbol the host code writes or reads, with its size, and the emulated kernels.
// Kernels are added here as they are emulated: f81 (table validation) so far; the persistent
// grids and their set-up kernels join through add_* functions of their own files.
#pragma once

#include <cstdint>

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

Module make_gpu_queue_module();

}  // namespace simhost::gpu
