// The GPU that serves as the RAID controller: device selection and configuration, the registry
// of host memory the GPU may reach (driver memory mapped into the service and registered with
// the GPU, keyed by physical address, with deferred unmaps), the driver-model switch, the SM
// clock, and the consistency-check event list.
//
// Lock order: the service mutex, the GPU-thread mutex, then this object's mapping mutex.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zolvaserver/gpu/dma_record.h"
#include "zolvaserver/gpu/kernel_memory.h"

namespace zolva {

// Multiprocessor count of the GPU that GPUDevice::create accepted (sizes the primary grid).
int gpu_multiprocessor_count();
// Fewest multiprocessors a controller GPU must have: four are left to the secondary grid and
// the primary grid needs at least one block.
constexpr int kMinMultiprocessors = 5;

// "GPU-" and the 16 bytes as lower-case hexadecimal, "-" after bytes 4, 6, 8 and 10.
std::string gpu_uuid_text(const unsigned char (&uuid)[16]);
// "DDDD:BB:DD.0", lower-case hexadecimal.
std::string gpu_pci_text(std::uint32_t domain, std::uint32_t bus, std::uint32_t device);

class GPUDevice {
 public:
  static constexpr std::uint32_t kMaxEvents = 8192;  // entries of 8 bytes in the event list

  // Selects and configures CUDA device `index`; nullptr (after an error log) on any failure,
  // with the logged text in `refusal` when given (why the device cannot be the controller).
  static std::shared_ptr<GPUDevice> create(std::shared_ptr<KernelMemory> kernel,
                                           std::uint32_t index, std::string* refusal = nullptr);
  // Switches device `index` to the TCC driver model unless it runs it already. `reboot_needed`
  // tells whether the switch waits for a reboot. False (after an error log) on failure, with
  // the logged text in `refusal` when given.
  static bool set_tcc_mode(std::uint32_t index, bool& reboot_needed,
                           std::string* refusal = nullptr);

  ~GPUDevice();
  GPUDevice(const GPUDevice&) = delete;
  GPUDevice& operator=(const GPUDevice&) = delete;

  // Makes the device current for the calling thread: 0 or -5.
  int set_current_device() const;

  // Maps driver memory and registers it with the GPU. `ordinary` is RAM of the pools and
  // queues; false is register space (only its second 4096-byte page is used when longer).
  // All zero on failure. Takes the mapping mutex.
  DmaRecord map_host_memory(std::uint64_t physical, std::uint64_t length, bool ordinary);
  // Why the last registration of map_host_memory failed ("Can not register host memory: ..."),
  // empty when none has. Takes the mapping mutex.
  std::string last_map_error() const;
  // Unregisters and unmaps at once. Takes the mapping mutex.
  void unmap_host_memory(std::uint64_t physical, std::uint64_t length);
  // Device address of the mapped range that starts at `physical`, 0 when none does. Takes the
  // mapping mutex.
  std::uint64_t device_address(std::uint64_t physical) const;
  // Resets the device after an error that left its context unusable (cudaDeviceReset) and sets
  // up the new context as create did: flags, stack limit, the event-list symbols, and every
  // mapped range registered again. Each range keeps its host mapping and gets a new device
  // address: every copy of an old one is stale. No kernel may run, and no other thread may use
  // the device meanwhile. 0, or -5 after an error log (the device stays unusable; a later call
  // may try again). Takes the mapping mutex.
  int reset_device();
  // Defers the unmap of a mapped range until flush_unmap_queue (no kernel may run then).
  void queue_unmap(std::uint64_t physical, std::uint64_t length);
  void flush_unmap_queue();

  std::uint32_t gpu_clock_mhz() const;  // current SM clock, 0 on failure
  void lock_gpu_clock(std::uint32_t mhz) const;

  // Zeroes the first `count` entries of the device event list and its count: 0, -5, -22 or
  // the result of set_current_device.
  int clear_event_list(std::uint32_t count);
  // Copies the device event list to the host buffer: 0 with `count` and `events` set; -5
  // (nothing to fetch or a failure) or the result of set_current_device.
  int fetch_event_list(std::uint32_t& count, const std::uint64_t*& events);

  // Decodes the device message records written since the last call and logs them (error).
  void read_assert_info();
  // Copies the kernels' pools into `image` (kDiagPoolImageBytes): 0 or -1.
  int copy_diag_pools(unsigned char* image);

  std::uint32_t index() const { return index_; }
  const std::string& uuid() const { return uuid_; }
  std::string pci_text() const { return gpu_pci_text(pci_domain_, pci_bus_, pci_device_); }
  bool bar1_support() const { return bar1_support_; }
  std::uint64_t bar1_value(int i) const { return bar1_values_[i]; }
  // Ranges currently mapped / queued (tests, diagnostics). Take the mapping mutex.
  std::size_t mapped_count() const;
  std::size_t queued_count() const;

 private:
  struct Range {
    std::uint64_t host = 0;    // registered host address (what callers see)
    std::uint64_t device = 0;  // device address of `host`
    std::uint64_t length = 0;  // registered length
    // What the driver mapped: register space longer than a page is registered from its second
    // page, yet must be unmapped with the address and length the driver gave.
    std::uint64_t mapped_host = 0;
    std::uint64_t mapped_length = 0;
    unsigned register_flags = 0;  // cudaHostRegister flags of `host`
  };
  // Registers r.host with the GPU and sets r.device: true, or false after the error log (and
  // with its cause in `why` when given).
  static bool register_range(Range& r, std::string* why = nullptr);
  // Reads the event-list symbols' device addresses: empty, or why not (not logged here).
  std::string find_event_symbols();
  GPUDevice() = default;
  void release_range(std::uint64_t physical, const Range& r);  // mapping mutex held

  std::uint32_t pci_domain_ = 0, pci_bus_ = 0, pci_device_ = 0;
  std::uint32_t index_ = 0;
  std::uint64_t bar1_values_[2] = {0, 0};
  bool bar1_support_ = false;
  std::shared_ptr<KernelMemory> kernel_;
  mutable std::mutex mu_;
  std::map<std::uint64_t, Range> mapped_;
  std::map<std::uint64_t, Range> unmap_queue_;
  std::string last_map_error_;  // guarded by mu_
  std::string uuid_;
  std::uint64_t cc_event_nr_ = 0;
  std::uint64_t cc_event_list_ = 0;
  std::vector<std::uint64_t> events_ = std::vector<std::uint64_t>(kMaxEvents);
};

constexpr std::size_t kDiagPoolImageBytes = 140525600;

}  // namespace zolva
