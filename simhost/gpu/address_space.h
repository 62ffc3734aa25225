// The emulated GPUs' device address space.
//
// Device memory of device d lives at device addresses kDeviceMemoryBase + d * kDeviceWindow + ...;
// registered host memory is visible at device addresses from kMappedHostBase on. Both windows are
// above the 47-bit user address range, so a device address used as a host pointer faults at
// once, and a host address used as a device address is found in no table.
//
// Device memory is one anonymous reservation per device (PROT_NONE, MAP_NORESERVE), made on the
// first allocation; allocations are made read-write page by page and dropped again on free, so
// large allocations cost nothing until touched. Every access is checked against the exact byte
// range of one live allocation or registration.
//
// Thread-safe: changes take the lock exclusively; an Access holds it shared for as long as it
// lives, so memory cannot be freed or unregistered under a copy or a kernel access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

namespace simhost::gpu {

constexpr std::uint64_t kDeviceMemoryBase = 0x0000'd000'0000'0000ull;
constexpr std::uint64_t kDeviceWindow = 1ull << 40;  // per device
constexpr std::uint64_t kMappedHostBase = 0x0000'e000'0000'0000ull;
constexpr std::uint64_t kWindowsEnd = 0x0000'f000'0000'0000ull;
constexpr std::uint64_t kPage = 4096;

// True for an address in one of the emulator's device windows (never a valid host address).
constexpr bool in_device_windows(std::uint64_t a) {
  return a >= kDeviceMemoryBase && a < kWindowsEnd;
}

enum class AllocKind { kMalloc, kSymbol };

struct Allocation {
  int device = 0;
  std::uint64_t addr = 0;  // device address
  std::uint64_t size = 0;  // bytes asked for; accesses beyond them are illegal
  AllocKind kind = AllocKind::kMalloc;
  bool sync_memops = false;
};

struct Registration {
  int device = 0;  // the device current at registration (portable ones serve every device)
  void* host = nullptr;
  std::uint64_t size = 0;
  unsigned flags = 0;      // cudaHostRegister flags
  std::uint64_t addr = 0;  // device address; 0 unless registered mapped
};

enum class RegisterResult { kOk, kBadArgument, kOverlap, kNotMapped };

class AddressSpace {
 public:
  // memory_bytes[d]: size of device d's memory (below kDeviceWindow).
  explicit AddressSpace(std::vector<std::uint64_t> memory_bytes);
  ~AddressSpace();
  AddressSpace(const AddressSpace&) = delete;
  AddressSpace& operator=(const AddressSpace&) = delete;

  // Device memory: page-granular, 64 KiB-aligned from 64 KiB on. 0 when the device is full.
  std::uint64_t allocate(int device, std::uint64_t size, AllocKind kind);
  // false when addr is not the start of a live allocation of that kind.
  bool release(std::uint64_t addr, AllocKind kind);
  std::optional<Allocation> find_allocation(std::uint64_t addr) const;  // containing addr
  bool set_sync_memops(std::uint64_t addr, bool on);

  // Host registrations. Address and size must be page multiples and the range mapped memory.
  RegisterResult register_host(int device, void* host, std::uint64_t size, unsigned flags);
  bool unregister_host(void* host);  // false unless host starts a registration
  std::optional<Registration> find_registration(const void* host) const;  // containing host
  std::optional<Registration> find_mapped(std::uint64_t addr) const;      // containing addr

  // Drops every allocation of the device and every registration made on it (context reset).
  void reset_device(int device);

  std::size_t allocation_count(int device) const;
  std::size_t registration_count() const;

  // Checked translation of device ranges to host memory, under the shared lock.
  class Access {
   public:
    // Host pointer for [addr, addr + n) as `device` sees it, nullptr when the range is not
    // wholly inside one allocation of that device or one mapped registration visible to it
    // (writes to read-only registrations are refused too). n == 0 is refused.
    void* translate(int device, std::uint64_t addr, std::uint64_t n, bool write) const;

   private:
    friend class AddressSpace;
    explicit Access(const AddressSpace& as) : as_(as), lock_(as.mu_) {}
    const AddressSpace& as_;
    std::shared_lock<std::shared_mutex> lock_;
  };
  Access access() const { return Access(*this); }

 private:
  struct Arena {
    char* base = nullptr;  // host address of the reservation, made on first use
    std::uint64_t size = 0;
    std::map<std::uint64_t, std::uint64_t> free;  // offset -> length
  };
  char* host_of(const Allocation& a) const;
  void release_locked(std::map<std::uint64_t, Allocation>::iterator it);

  mutable std::shared_mutex mu_;
  std::vector<Arena> arenas_;
  std::map<std::uint64_t, Allocation> allocs_;      // by device address
  std::map<std::uintptr_t, Registration> regs_;     // by host address
  std::map<std::uint64_t, std::uintptr_t> mapped_;  // device address -> host key
  std::uint64_t next_mapped_ = kMappedHostBase;
};

}  // namespace simhost::gpu
