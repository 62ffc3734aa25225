/*
 * Keeps the tables of emulated device memory and registered host memory, and turns device
 * addresses into host pointers. An allocation has the same offset in its device window as in the
 * device's host reservation, so translation is one subtraction and one addition. The tables are
 * ordered by start address and their ranges never overlap; a lookup takes upper_bound, steps back
 * one entry and checks that the address lies inside it. Access::translate takes no lock itself,
 * because the Access object already holds it.
 */
#include "simhost/gpu/address_space.h"

#include <sys/mman.h>

#include <stdexcept>

namespace simhost::gpu {
namespace {

// Multiples stay as they are: with a = 4096, 4096 gives 4096 and 4097 gives 8192.
constexpr std::uint64_t round_up(std::uint64_t v, std::uint64_t a) {
  return (v + a - 1) / a * a;
}

// cudaHostRegister flags (kept local: this file knows no runtime header).
constexpr unsigned kPortable = 0x01;
constexpr unsigned kMapped = 0x02;
constexpr unsigned kReadOnly = 0x08;

// Device 1 starts at 0xd10000000000, one window above device 0.
std::uint64_t window_base(int device) {
  return kDeviceMemoryBase + static_cast<std::uint64_t>(device) * kDeviceWindow;
}

}  // namespace

AddressSpace::AddressSpace(std::vector<std::uint64_t> memory_bytes) {
  arenas_.resize(memory_bytes.size());
  for (size_t d = 0; d < memory_bytes.size(); ++d) {
    if (memory_bytes[d] == 0 || memory_bytes[d] >= kDeviceWindow) {
      throw std::invalid_argument("device memory size out of range");
    }
    // The window is itself a multiple of the page, so rounding up cannot pass its end. The whole
    // arena starts as one free range; no host memory is reserved yet.
    arenas_[d].size = round_up(memory_bytes[d], kPage);
    arenas_[d].free.emplace(0, arenas_[d].size);
  }
}

AddressSpace::~AddressSpace() {
  for (Arena& a : arenas_) {
    // A device that never had an allocation has no reservation to unmap.
    if (a.base) munmap(a.base, a.size);
  }
}

char* AddressSpace::host_of(const Allocation& a) const {
  return arenas_[a.device].base + (a.addr - window_base(a.device));
}

// First fit: takes the lowest free range that still holds the length once its start is aligned.
std::uint64_t AddressSpace::allocate(int device, std::uint64_t size, AllocKind kind) {
  if (device < 0 || static_cast<size_t>(device) >= arenas_.size() || size == 0) return 0;
  std::unique_lock lock(mu_);
  Arena& arena = arenas_[device];
  if (!arena.base) {
    void* p =
        mmap(nullptr, arena.size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return 0;
    arena.base = static_cast<char*>(p);
  }
  const std::uint64_t len = round_up(size, kPage);
  const std::uint64_t align = len >= 65536 ? 65536 : kPage;
  for (auto it = arena.free.begin(); it != arena.free.end(); ++it) {
    const std::uint64_t off = it->first, flen = it->second;
    // Example: a free range at 4096 of length 196608 and a request of 65536 give start 65536. The
    // pieces 4096 to 65536 and 131072 to 200704 go back as free ranges.
    const std::uint64_t start = round_up(off, align);
    if (start + len > off + flen) continue;
    // Done before the tables change, so a failure leaves the free list as it was.
    if (mprotect(arena.base + start, len, PROT_READ | PROT_WRITE) != 0) return 0;
    arena.free.erase(it);
    if (start > off) arena.free.emplace(off, start - off);
    if (start + len < off + flen) arena.free.emplace(start + len, off + flen - start - len);
    // Keeps the size asked for, not len, so that accesses in the unused rest of the last page are
    // refused. release_locked rounds it again to get the length back.
    Allocation a{device, window_base(device) + start, size, kind, false};
    allocs_.emplace(a.addr, a);
    return a.addr;
  }
  return 0;
}

// The caller holds mu_ exclusively. The entry is copied first because erasing it invalidates the
// iterator.
void AddressSpace::release_locked(std::map<std::uint64_t, Allocation>::iterator it) {
  const Allocation a = it->second;
  allocs_.erase(it);
  Arena& arena = arenas_[a.device];
  std::uint64_t off = a.addr - window_base(a.device);
  std::uint64_t len = round_up(a.size, kPage);
  // Give the pages back (a later allocation reads zeros) and make them inaccessible again.
  madvise(arena.base + off, len, MADV_DONTNEED);
  mprotect(arena.base + off, len, PROT_NONE);
  // Joins the range with free neighbours on both sides, so no two free ranges ever touch and large
  // requests can fit again. Example: with 0 to 4096 and 12288 to 20480 free, releasing 4096 to
  // 12288 leaves one range of 20480 bytes at 0.
  auto next = arena.free.lower_bound(off);
  if (next != arena.free.end() && next->first == off + len) {
    len += next->second;
    next = arena.free.erase(next);
  }
  if (next != arena.free.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second == off) {
      off = prev->first;
      len += prev->second;
      arena.free.erase(prev);
    }
  }
  arena.free.emplace(off, len);
}

bool AddressSpace::release(std::uint64_t addr, AllocKind kind) {
  std::unique_lock lock(mu_);
  // An exact lookup: an address inside an allocation, or one of the other kind, releases nothing.
  auto it = allocs_.find(addr);
  if (it == allocs_.end() || it->second.kind != kind) return false;
  release_locked(it);
  return true;
}

std::optional<Allocation> AddressSpace::find_allocation(std::uint64_t addr) const {
  std::shared_lock lock(mu_);
  auto it = allocs_.upper_bound(addr);
  if (it == allocs_.begin()) return std::nullopt;
  --it;
  // The entry starts at or below addr, so the subtraction cannot wrap. The result is a copy and
  // stays usable after the lock is dropped.
  if (addr - it->second.addr >= it->second.size) return std::nullopt;
  return it->second;
}

bool AddressSpace::set_sync_memops(std::uint64_t addr, bool on) {
  // Exclusive, unlike the lookup above, because the entry itself is changed.
  std::unique_lock lock(mu_);
  auto it = allocs_.upper_bound(addr);
  if (it == allocs_.begin()) return false;
  --it;
  if (addr - it->second.addr >= it->second.size) return false;
  it->second.sync_memops = on;
  return true;
}

RegisterResult AddressSpace::register_host(int device, void* host, std::uint64_t size,
                                           unsigned flags) {
  const auto h = reinterpret_cast<std::uintptr_t>(host);
  if (!host || size == 0 || h % kPage != 0 || size % kPage != 0 || in_device_windows(h) ||
      h + size < h) {
    return RegisterResult::kBadArgument;
  }
  // Pinning needs real memory: msync fails with ENOMEM on a range that is not mapped.
  if (msync(host, size, MS_ASYNC) != 0) return RegisterResult::kNotMapped;
  std::unique_lock lock(mu_);
  // Existing registrations do not overlap each other, so checking the nearest one on each side is
  // enough. With 0x10000 to 0x12000 registered, a start of 0x11000 overlaps and 0x12000 is
  // accepted.
  auto next = regs_.lower_bound(h);
  if (next != regs_.end() && next->first < h + size) return RegisterResult::kOverlap;
  if (next != regs_.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second.size > h) return RegisterResult::kOverlap;
  }
  Registration r{device, host, size, flags, 0};
  if (flags & kMapped) {
    r.addr = next_mapped_;
    // After a first window of 8192 bytes the next one starts 12288 above the base, so an access
    // running off the end meets no other registration.
    next_mapped_ += size + kPage;  // a guard page between windows; addresses are never reused
    mapped_.emplace(r.addr, h);
  }
  regs_.emplace(h, r);
  return RegisterResult::kOk;
}

bool AddressSpace::unregister_host(void* host) {
  std::unique_lock lock(mu_);
  auto it = regs_.find(reinterpret_cast<std::uintptr_t>(host));
  if (it == regs_.end()) return false;
  // Both tables must change together: the lookups by device address use regs_.at, which throws
  // when the host key is gone.
  if (it->second.addr) mapped_.erase(it->second.addr);
  regs_.erase(it);
  return true;
}

std::optional<Registration> AddressSpace::find_registration(const void* host) const {
  const auto h = reinterpret_cast<std::uintptr_t>(host);
  std::shared_lock lock(mu_);
  auto it = regs_.upper_bound(h);
  if (it == regs_.begin()) return std::nullopt;
  --it;
  if (h - it->first >= it->second.size) return std::nullopt;
  return it->second;
}

std::optional<Registration> AddressSpace::find_mapped(std::uint64_t addr) const {
  std::shared_lock lock(mu_);
  auto it = mapped_.upper_bound(addr);
  if (it == mapped_.begin()) return std::nullopt;
  --it;
  const Registration& r = regs_.at(it->second);
  if (addr - r.addr >= r.size) return std::nullopt;
  return r;
}

void AddressSpace::reset_device(int device) {
  std::unique_lock lock(mu_);
  for (auto it = allocs_.begin(); it != allocs_.end();) {
    // Steps on before release_locked erases the current entry.
    auto cur = it++;
    if (cur->second.device == device) release_locked(cur);
  }
  for (auto it = regs_.begin(); it != regs_.end();) {
    // Portable registrations go too when this device made them, even though others could use them.
    if (it->second.device == device) {
      if (it->second.addr) mapped_.erase(it->second.addr);
      it = regs_.erase(it);
    } else {
      ++it;
    }
  }
}

std::size_t AddressSpace::allocation_count(int device) const {
  std::shared_lock lock(mu_);
  std::size_t n = 0;
  // Adds 1 for each match; symbols are left out of the count.
  for (const auto& [addr, a] : allocs_) n += a.device == device && a.kind == AllocKind::kMalloc;
  return n;
}

std::size_t AddressSpace::registration_count() const {
  std::shared_lock lock(mu_);
  return regs_.size();
}

void* AddressSpace::Access::translate(int device, std::uint64_t addr, std::uint64_t n,
                                      bool write) const {
  // The second test refuses a range that wraps past the top of the address space.
  if (n == 0 || addr + n < addr) return nullptr;
  if (addr >= kMappedHostBase) {
    auto it = as_.mapped_.upper_bound(addr);
    if (it == as_.mapped_.begin()) return nullptr;
    --it;
    const Registration& r = as_.regs_.at(it->second);
    // Compares n with the bytes left rather than adding to the address: at offset 8000 of 8192
    // bytes, 192 remain and n = 200 is refused.
    if (addr - r.addr >= r.size || r.size - (addr - r.addr) < n) return nullptr;
    // Without the portable flag only the registering device sees the window.
    if (r.device != device && !(r.flags & kPortable)) return nullptr;
    if (write && (r.flags & kReadOnly)) return nullptr;
    return static_cast<char*>(r.host) + (addr - r.addr);
  }
  auto it = as_.allocs_.upper_bound(addr);
  if (it == as_.allocs_.begin()) return nullptr;
  --it;
  const Allocation& a = it->second;
  // A range that runs on into the next allocation is refused even where the host bytes are
  // adjacent.
  if (a.device != device || addr - a.addr >= a.size || a.size - (addr - a.addr) < n) {
    return nullptr;
  }
  return as_.host_of(a) + (addr - a.addr);
}

}  // namespace simhost::gpu
