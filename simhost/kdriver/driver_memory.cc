// Driver memory: the DMA pool description, the preallocated areas and host-memory maps of the
// arena.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "simhost/kdriver/driver.h"
#include "simhost/kdriver/driver_internal.h"
#include "simhost/kdriver/wire.h"
#include "simhost/machine/devices.h"

namespace simhost::kdriver {

using namespace driver_internal;
using w32::detail::ControlRequest;

// The reply is a copy of the arena's pool description, and the output must have exactly that size.
uint32_t Driver::get_dma_pool(const ControlRequest& req, Reply& r) {
  auto* out = static_cast<uint8_t*>(req.out);
  if (!sizes(req, 0, kDmaPoolBytes)) return r.bad_sizes(req, 0, kDmaPoolBytes);
  std::memcpy(out, arena_->dma_pool().data(), kDmaPoolBytes);
  r.returned = kDmaPoolBytes;
  return 0;
}

uint32_t Driver::get_prealloc_mem(const ControlRequest& req, Reply& r) {
  auto* out = static_cast<uint8_t*>(req.out);
  // The table has 8 bytes per entry: the 43840 bytes the tests ask for are 5480 entries.
  const uint32_t n = kPreallocEntries * 8;
  if (!sizes(req, 0, n)) return r.bad_sizes(req, 0, n);
  std::memcpy(out, arena_->prealloc_table().data(), n);
  r.returned = n;
  return 0;
}

// The 24-byte record is physical address, mapped address and length. The request leaves the middle
// field 0 and the reply fills it in. The range is noted before the checks, so a refused map is
// journalled with it.
uint32_t Driver::host_mem_map(const ControlRequest& req, Reply& r) {
  const auto* in = static_cast<const uint8_t*>(req.in);
  auto* out = static_cast<uint8_t*>(req.out);
  if (!sizes(req, 24, 24)) return r.bad_sizes(req, 24, 24);
  const uint64_t phys = wire::u64(in, 0), len = wire::u64(in, 16);
  r.range = Reply::Range{phys, len};
  if (wire::u64(in, 8) != 0) return r.refuse("mapped-address field of a map request is not 0");
  uint8_t* host = arena_->host(phys, len);
  // Register windows lie at the start of the arena, one for each possible controller. A range
  // starting there must also belong to a controller that is present: with two controllers, owner 2
  // is refused although the arena has memory for it.
  const uint64_t regs_end = kPhysBase + kMaxControllers * kRegisterWindow;
  if (host && phys < regs_end) {
    const int owner = Arena::register_owner(phys, len);
    const auto ctrls = list_nvme_controllers(*machine_);
    if (owner < 0 || static_cast<size_t>(owner) >= ctrls.size()) host = nullptr;
  }
  if (!host) return r.refuse("range lies outside driver memory and register pages");
  const uint64_t mapped = reinterpret_cast<uintptr_t>(host);
  // The copy comes first, since it would overwrite the mapped address with the request's 0.
  std::memmove(out, in, 24);
  wire::put64(out, 8, mapped);
  // Several maps may start at the same physical address with different lengths, so an entry is
  // added and none is replaced.
  maps_.emplace(phys, HostMap{phys, mapped, len});
  r.returned = 24;
  return 0;
}

// Physical address, mapped address and length must all match a recorded map, so the reply to a map
// request serves as its unmap request. One entry is erased per call, and a second unmap of a
// single map is refused.
uint32_t Driver::host_mem_unmap(const ControlRequest& req, Reply& r) {
  const auto* in = static_cast<const uint8_t*>(req.in);
  if (!sizes(req, 24, 0)) return r.bad_sizes(req, 24, 0);
  const uint64_t phys = wire::u64(in, 0), mapped = wire::u64(in, 8), len = wire::u64(in, 16);
  r.range = Reply::Range{phys, len};
  auto [first, last] = maps_.equal_range(phys);
  auto it = std::find_if(first, last, [&](const auto& e) {
    return e.second.mapped == mapped && e.second.length == len;
  });
  if (it == last) return r.refuse("unmap of a range that is not mapped");
  maps_.erase(it);
  return 0;
}

}  // namespace simhost::kdriver
