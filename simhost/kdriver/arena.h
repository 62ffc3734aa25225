// The driver's "physical" memory: one anonymous mapping (pages are only backed once touched)
// holding the controllers' register pages, the preallocated IPC page, queue areas and doorbell
// pages, and the DMA pool nodes with their page-address tables. Physical addresses are
// kPhysBase + offset into the mapping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "simhost/kdriver/config.h"

namespace simhost::kdriver {

inline constexpr uint64_t kPhysBase = 0x1'0000'0000ull;
inline constexpr uint64_t kRegisterWindow = 0x10000;  // per controller index, 32 controllers
inline constexpr uint32_t kMaxControllers = 32;
inline constexpr uint32_t kPreallocEntries = 5480;
inline constexpr uint32_t kPreallocUsed = 5221;
inline constexpr size_t kDmaPoolBytes = 4264;

class Arena {
 public:
  explicit Arena(const DriverConfig& config);
  ~Arena();
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  uint64_t size() const { return size_; }
  uint8_t* base() const { return base_; }
  // Host address of [physical, physical + length), or nullptr when it is not inside the arena.
  uint8_t* host(uint64_t physical, uint64_t length) const;
  // Physical address of the register space of controller `index`.
  static uint64_t register_phys(uint32_t index) { return kPhysBase + index * kRegisterWindow; }
  // Controller index whose register window holds the range, or -1.
  static int register_owner(uint64_t physical, uint64_t length);

  // The replies of IOCTL_GET_PREALLOC_MEM (5480 u64) and IOCTL_GET_DMA_POOL (4264 bytes).
  const std::vector<uint64_t>& prealloc_table() const { return prealloc_; }
  const std::vector<uint8_t>& dma_pool() const { return pool_; }

 private:
  uint64_t take(uint64_t bytes);  // bump allocation, 4096-aligned
  uint8_t* base_ = nullptr;
  uint64_t size_ = 0, used_ = 0;
  std::vector<uint64_t> prealloc_;
  std::vector<uint8_t> pool_;
};

}  // namespace simhost::kdriver
