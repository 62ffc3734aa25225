// The kernel-driver requests the DMA space and the GPU device make: the DMA pool description,
// the preallocated-memory table and the mapping of driver memory into the service. A port, so
// the GPU engine is written against the four requests alone; the driver's own implementation
// issues them on the kernel handle.
#pragma once

#include <cstdint>
#include <memory>

#include "zolvaserver/platform/error_domain.h"

namespace zolva {

class ZolvaHandle;

class KernelMemory {
 public:
  virtual ~KernelMemory() = default;
  // Fills the 4264-byte DmaPoolInfo; 0 or a negative error.
  virtual ErrnoResult get_dma_pool(unsigned char* buffer) = 0;
  // Fills the 43840-byte PreallocMemTable; 0 or a negative error.
  virtual ErrnoResult get_prealloc_mem(unsigned char* buffer) = 0;
  // Maps `length` bytes of physical memory into the service: the host address, 0 on failure.
  virtual std::uint64_t host_mem_map(std::uint64_t physical, std::uint64_t length) = 0;
  // Undoes one host_mem_map with the address and length it gave.
  virtual void host_mem_unmap(std::uint64_t physical, std::uint64_t host, std::uint64_t length) = 0;
};

}  // namespace zolva
