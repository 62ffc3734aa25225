// Kernel f81, launched once after the host has copied its tables to the device (4 x 512 threads,
// no parameters). The emulated f81 checks what the persistent kernels will rely on, so a wrong
// table fails at set-up instead of in the data path:
// - dma_pool: at most 128 nodes, node ids below 128 and distinct, page-address table sizes
//   (pages of a node less page count a/b) not negative;
// - addr_offs: for each node, the four offsets set and the node's pages reachable at
//   physical + offset (device side); for every other id, all four entries -1;
// - kern_paddr_tbls / gpu_paddr_tbls: a device copy of each present node's page-address table,
//   readable for its whole size; 0 for absent ids;
// - nvme_qps: every entry either never set up (all bytes 0xFF) or set up (byte 99 = 1) with the
//   queue id of its slot and its queues and doorbells reachable for writing;
// - bar1_paddr_tbl: 0 without BAR1 pages, else readable for 8 bytes per page.
// A range the device cannot reach ends the grid with 700 (illegal address); any other
// inconsistency with a device-side assertion (710). Both are sticky, so the next runtime call of
// the host fails.
#pragma once

#include "simhost/gpu/module.h"

namespace simhost::gpu {

KernelDef f81_kernel();

}  // namespace simhost::gpu
