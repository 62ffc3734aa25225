// Test helpers of simhost/gpu (tests only).
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "simhost/gpu/config.h"

namespace simhost::gpu::testing {

// Page-aligned anonymous host memory, as the kernel driver's mappings are.
class PageBuffer {
 public:
  explicit PageBuffer(std::size_t size) : size_(size) {
    p_ = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  }
  ~PageBuffer() {
    if (p_ != MAP_FAILED) munmap(p_, size_);
  }
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;
  void* get() const { return p_; }
  unsigned char* bytes() const { return static_cast<unsigned char*>(p_); }
  std::size_t size() const { return size_; }

 private:
  std::size_t size_;
  void* p_;
};

// Resident set size of this process, bytes.
inline std::uint64_t rss_bytes() {
  std::ifstream in("/proc/self/statm");
  std::uint64_t pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * 4096;
}

// A small machine: one device with little memory so tests stay light.
inline GpuConfig small_config() {
  GpuConfig c;
  c.devices[0].memory_bytes = 1ull << 30;
  return c;
}

}  // namespace simhost::gpu::testing
