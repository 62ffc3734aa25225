// One piece of memory shared by the service, the GPU and the hardware, as each addresses it.
#pragma once

#include <cstdint>

namespace zolva {

// Three u64, the unit of every address table of the DMA space. All zero: not mapped.
struct DmaRecord {
  std::uint64_t host = 0;      // where the service reads and writes the memory
  std::uint64_t device = 0;    // the same memory as the GPU addresses it
  std::uint64_t physical = 0;  // what the kernel driver and the drives use

  bool mapped() const { return physical != 0; }
  friend bool operator==(const DmaRecord&, const DmaRecord&) = default;
};
static_assert(sizeof(DmaRecord) == 24);

}  // namespace zolva
