// The service's record of the memory it shares with the kernel driver and the GPU: the DMA pool
// nodes (with the address-offset table the kernels use) and the preallocated queue memory (IPC
// page, queue areas, doorbell pages), each mapped and registered through the GPU device.
// Built once by the service initialisation; read-only afterwards (but for the new device
// addresses after a GPU reset), so the accessors take no lock.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zolvaserver/gpu/dma_record.h"
#include "zolvaserver/gpu/gpu_device.h"
#include "zolvaserver/gpu/kernel_memory.h"
#include "zolvaserver/gpu/shared_layouts.h"

namespace zolva {

class DMASpace {
 public:
  ~DMASpace();  // unmaps the queue memory, then every pool node
  DMASpace(const DMASpace&) = delete;
  DMASpace& operator=(const DMASpace&) = delete;

  DmaRecord ipc_page() const { return host_[prealloc::kIpcPage]; }
  // Drive queues: instance 0..31, queue 1..65; group queues: group 0..3, queue 1..128. Not
  // checked (callers keep to the ranges). Without a BAR1 table every area is host memory.
  DmaRecord pd_doorbell_page(unsigned instance) const {
    return host_[prealloc::kPdDoorbell + instance];
  }
  DmaRecord pd_sq_area(unsigned instance, unsigned queue, bool host_only = false) const;
  DmaRecord pd_cq_area(unsigned instance, unsigned queue, bool host_only = false) const;
  DmaRecord dg_doorbell_page(unsigned group) const { return host_[prealloc::kDgDoorbell + group]; }
  DmaRecord dg_sq_area(unsigned group, unsigned queue) const {
    return host_[prealloc::kDgSq + 128 * group + queue - 1];
  }
  DmaRecord dg_cq_area(unsigned group, unsigned queue) const {
    return host_[prealloc::kDgCq + 128 * group + queue - 1];
  }

  const std::array<unsigned char, pool::kSize>& pool_info() const { return pool_; }
  const std::array<std::int64_t, offs::kEntries>& addr_offs() const { return offs_; }
  const std::shared_ptr<GPUDevice>& gpu() const { return gpu_; }
  bool has_bar1_table() const { return false; }  // no BAR1 mode on this platform
  // After GPUDevice::reset_device: takes up the new device addresses of every mapped piece (the
  // host and physical addresses stay). The GPU thread calls it while a kick holds the service
  // mutex and no kernel runs, so readers still need no lock. 0, or -5 after an error log when a
  // piece has no device address.
  int refresh_device_addresses();

 private:
  friend std::shared_ptr<DMASpace> setup_dma_pools(std::shared_ptr<KernelMemory>,
                                                   std::shared_ptr<GPUDevice>);
  DMASpace() = default;

  std::shared_ptr<KernelMemory> kernel_;
  std::shared_ptr<GPUDevice> gpu_;
  std::vector<DmaRecord> host_;  // host queue-memory table, prealloc::kHostEntries entries
  std::array<unsigned char, pool::kSize> pool_{};
  std::array<std::int64_t, offs::kEntries> offs_{};
};

// Reads the driver's pool description and preallocated memory, maps all of it for the GPU.
// nullptr after an error log on any failure, with nothing left mapped.
std::shared_ptr<DMASpace> setup_dma_pools(std::shared_ptr<KernelMemory> kernel,
                                          std::shared_ptr<GPUDevice> gpu);

// Checks a pool description before anything is mapped: node count at most 128, node ids below
// 128 and distinct, each page-address table no larger than and lying inside its node. An
// empty text when sound, else what is wrong.
std::string check_pool_info(const unsigned char* info);

// A host copy of the NVMe queue-pair table (2592 entries of 128 bytes).
using QueuePairTable = std::array<unsigned char, qp::kTableBytes>;
// The process's host copy, the one the kernel launch copies to the device.
QueuePairTable& nvme_qps();
// Fills every byte with 0xFF (no entry set up); the service start-up does it once.
void reset_nvme_qps();

// Fills entry `entry` of `table` (the first form: of the host nvme_qps). kind 1: a drive queue
// (32768/8192-byte areas), 0: a drive-group queue (65536/16384). Doorbells follow the NVMe
// register rule with `stride`.
void init_nvme_qp(QueuePairTable& table, unsigned entry, std::uint16_t queue_id,
                  std::uint32_t stride, const DmaRecord& doorbell_page, const DmaRecord& sq,
                  const DmaRecord& cq, int kind);
void init_nvme_qp(unsigned entry, std::uint16_t queue_id, std::uint32_t stride,
                  const DmaRecord& doorbell_page, const DmaRecord& sq, const DmaRecord& cq,
                  int kind);

}  // namespace zolva
