// Test helper: a kernel driver's memory side over an mmap'd arena of "physical" memory. Answers
// the pool description and the preallocated-memory table it was given, maps any range inside
// the arena (or a register page), and keeps every open map so a test can check for leaks.
#pragma once

#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "zolvaserver/gpu/kernel_memory.h"
#include "zolvaserver/gpu/shared_layouts.h"

namespace zolva::testing {

class FakeKernelMemory final : public KernelMemory {
 public:
  static constexpr std::uint64_t kPhysBase = 0x10'0000'0000;

  explicit FakeKernelMemory(std::uint64_t bytes) : bytes_(bytes) {
    arena_ = static_cast<unsigned char*>(mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
  }
  ~FakeKernelMemory() override { munmap(arena_, bytes_); }

  // Hands out physical memory, page aligned.
  std::uint64_t alloc(std::uint64_t n) {
    const std::uint64_t p = kPhysBase + next_;
    next_ += (n + 4095) / 4096 * 4096;
    if (next_ > bytes_) throw std::runtime_error("fake arena exhausted");
    return p;
  }
  // A pool description of `nodes` nodes with the given page counts, ids `first_id`, ...
  void make_pool(unsigned nodes, std::uint32_t kern_pages, std::uint32_t gpu_pages, std::uint32_t a,
                 std::uint32_t b, unsigned first_id = 0) {
    pool.assign(pool::kSize, 0);
    store_le<std::uint32_t>(pool.data(), pool::kCount, nodes);
    store_le<std::uint32_t>(pool.data(), pool::kPageCountA, a);
    store_le<std::uint32_t>(pool.data(), pool::kPageCountB, b);
    store_le<std::uint32_t>(pool.data(), pool::kKernPages, kern_pages);
    store_le<std::uint32_t>(pool.data(), pool::kGpuPages, gpu_pages);
    for (unsigned i = 0; i < nodes; ++i) {
      const unsigned j = first_id + i;
      pool[pool::kNodeIds + i] = static_cast<unsigned char>(j);
      const std::uint64_t k = alloc(std::uint64_t{kern_pages} * 4096);
      const std::uint64_t g = alloc(std::uint64_t{gpu_pages} * 4096);
      store_le<std::uint64_t>(pool.data(), pool::kKernPhys + 8 * j, k);
      store_le<std::uint64_t>(pool.data(), pool::kGpuPhys + 8 * j, g);
      // Page-address tables at the end of their nodes.
      store_le<std::uint64_t>(pool.data(), pool::kKernTblPhys + 8 * j, k + std::uint64_t{a} * 4096);
      store_le<std::uint64_t>(pool.data(), pool::kGpuTblPhys + 8 * j, g + std::uint64_t{b} * 4096);
    }
  }
  void make_prealloc() {
    prealloc_table.assign(prealloc::kSize, 0);
    for (std::size_t k = 0; k < prealloc::kHostEntries; ++k) {
      store_le<std::uint64_t>(prealloc_table.data(), 8 * k, alloc(prealloc::entry_bytes(k)));
    }
  }

  ErrnoResult get_dma_pool(unsigned char* buffer) override {
    if (pool.size() != pool::kSize) return -kEio;
    std::memcpy(buffer, pool.data(), pool::kSize);
    return 0;
  }
  ErrnoResult get_prealloc_mem(unsigned char* buffer) override {
    if (prealloc_table.size() != prealloc::kSize) return -kEio;
    std::memcpy(buffer, prealloc_table.data(), prealloc::kSize);
    return 0;
  }
  std::uint64_t host_mem_map(std::uint64_t physical, std::uint64_t length) override {
    std::lock_guard lock(mu_);
    ++map_calls;
    if (fail_map_at != 0 && map_calls == fail_map_at) return 0;
    if (physical < kPhysBase || physical - kPhysBase + length > bytes_ || length == 0) return 0;
    const std::uint64_t host = reinterpret_cast<std::uint64_t>(arena_ + (physical - kPhysBase));
    maps_[{physical, host}] = length;
    return host;
  }
  void host_mem_unmap(std::uint64_t physical, std::uint64_t host, std::uint64_t length) override {
    std::lock_guard lock(mu_);
    auto it = maps_.find({physical, host});
    if (it == maps_.end() || it->second != length) {
      bad_unmaps.push_back(std::to_string(physical) + "/" + std::to_string(length));
      return;
    }
    maps_.erase(it);
  }

  // Maps still open: the leak report of a driver whose last handle closed now.
  std::size_t open_maps() const {
    std::lock_guard lock(mu_);
    return maps_.size();
  }
  unsigned char* host_of(std::uint64_t physical) const { return arena_ + (physical - kPhysBase); }

  std::vector<unsigned char> pool;
  std::vector<unsigned char> prealloc_table;
  std::uint64_t fail_map_at = 0;  // the Nth map call fails (0: none)
  std::uint64_t map_calls = 0;
  std::vector<std::string> bad_unmaps;  // unmaps that named no open map exactly

 private:
  std::uint64_t bytes_;
  unsigned char* arena_;
  std::uint64_t next_ = 0;
  mutable std::mutex mu_;
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t> maps_;
};

}  // namespace zolva::testing
