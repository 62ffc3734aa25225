// The simulated storage kernel driver of one process: what lives while a handle to its control
// device is open (memory maps, block devices, drive groups, virtual drives, doorbell set-ups,
// Opal drives), and the answer to every private control code.
//
// The driver decodes requests with its own record offsets (wire.h), never the service's
// structures, so a wrong offset on the service side fails a test. Every request is journalled
// ("kdriver.ioctl") with its bytes in hex; a malformed one carries a violation.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "simhost/kdriver/arena.h"
#include "simhost/kdriver/config.h"
#include "simhost/machine/live_mark.h"
#include "simhost/machine/machine.h"
#include "simhost/opal/opal_responder.h"
#include "w32/device_io.h"

namespace simhost::kdriver {

inline constexpr const char* kDeviceName = "ZolvaCtl";  // "\\.\ZolvaCtl"
inline constexpr const char* kEventGuid = "{9d2104ef-8e64-4b61-b1be-8a0a7ed85239}";
inline constexpr const char* kInterfaceGuid = "{952826e2-f467-4f78-bb22-a3efc86c4a1d}";
// The control device's interface path, as SetupAPI lists it for the interface class.
inline constexpr const char* kInterfacePath =
    "\\\\?\\root#zolvactl#0000#{952826e2-f467-4f78-bb22-a3efc86c4a1d}";

// The NQN of a controller: its subsystem NQN, or the name built from the PCI ids, serial and
// model when there is none (or the version is 0), trailing spaces removed.
std::string controller_nqn(const std::string& subnqn, uint32_t version, uint16_t vendor_id,
                           uint16_t subsystem_vendor_id, const std::string& serial,
                           const std::string& model);

// Custom event on the control device: DriverEvent {u32 code, NQN, NUL}.
void post_driver_event(const Machine& m, uint32_t code, const std::string& nqn);

// Builds the Opal drives of host.json's `nvme[i].opal` blocks (lock state from state.json's
// `opal_locked` when recorded) with listeners that write the lock state back. Throws
// HostConfigError for a malformed block.
void load_opal_drives(const std::shared_ptr<const Machine>& m, OpalDriveSet& set);
// A power cycle of the Opal drives (for `zolva-simhost reboot`): each drive with locking
// enabled locks again, and state.json records it.
void opal_power_cycle(const std::shared_ptr<const Machine>& m);

struct HostMap {
  uint64_t physical, mapped, length;
};

class Driver {
 public:
  explicit Driver(std::shared_ptr<const Machine> machine);
  ~Driver();  // reports maps still open as a leak
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // The driver of this process while some handle is open, else a new one (null without a
  // machine or when host.json says the driver is absent; *error tells why).
  static std::shared_ptr<Driver> open(uint32_t* error);

  uint32_t control(const w32::detail::ControlRequest& req, uint32_t* returned);
  bool pending_path() const { return config_.pending; }

  // For tests and the tool.
  std::vector<HostMap> maps() const;
  const Machine& machine() const { return *machine_; }

 private:
  struct Reply;  // driver_internal.h
  // The handler of one private control code: the table in driver_dispatch.cc maps each code
  // the driver knows to one, run under mutex_.
  using Handler = uint32_t (Driver::*)(const w32::detail::ControlRequest& req, Reply& r);
  // A drive-group or virtual-drive request inside the service IRP (driver_groups.cc): its
  // code and its payload.
  using ServiceHandler = uint32_t (Driver::*)(uint32_t code, const uint8_t* p, Reply& r);
  uint32_t dispatch(const w32::detail::ControlRequest& req, Reply& r);

  // The driver's own facts (driver.cc).
  uint32_t get_cpu_nr(const w32::detail::ControlRequest& req, Reply& r);
  uint32_t get_version(const w32::detail::ControlRequest& req, Reply& r);

  // Driver memory: the DMA pool, the preallocated areas, host-memory maps (driver_memory.cc).
  uint32_t get_dma_pool(const w32::detail::ControlRequest& req, Reply& r);
  uint32_t get_prealloc_mem(const w32::detail::ControlRequest& req, Reply& r);
  uint32_t host_mem_map(const w32::detail::ControlRequest& req, Reply& r);
  uint32_t host_mem_unmap(const w32::detail::ControlRequest& req, Reply& r);

  // Bound controllers (driver_controllers.cc).
  uint32_t query_info(const w32::detail::ControlRequest& req, Reply& r);
  // IOCTL_PCI_NVME_DEALLOC, IOCTL_PCI_NVME_CTRLER_DISABLE and IOCTL_DBLFW_CLEAR: one instance.
  uint32_t controller_request(const w32::detail::ControlRequest& req, Reply& r);
  // IOCTL_PCI_NVME_RESET and IOCTL_BLK_RESET.
  uint32_t reset(const w32::detail::ControlRequest& req, Reply& r);
  uint32_t dblfw_setup(const w32::detail::ControlRequest& req, Reply& r);
  uint32_t force_kmem(const w32::detail::ControlRequest& req, Reply& r);
  uint32_t pd_dgid_set(const w32::detail::ControlRequest& req, Reply& r);
  // Controller index of an instance bound to the product driver, or -1.
  int controller_of_instance(uint32_t instance) const;

  // Instance ids and block devices, and their owner (driver_instances.cc).
  uint32_t alloc_id(const w32::detail::ControlRequest& req, Reply& r);
  uint32_t free_id(const w32::detail::ControlRequest& req, Reply& r);
  uint32_t blk_create(const w32::detail::ControlRequest& req, Reply& r);
  uint32_t blk_destroy(const w32::detail::ControlRequest& req, Reply& r);
  int alloc_instance();  // lowest instance free of controllers and own ids, or -1
  void release_instance(uint32_t id);
  // Drops the ids and virtual-drive disks of drivers whose process has ended.
  void reap_dead_owners();

  // Drive groups and virtual drives: the service IRP (driver_groups.cc).
  uint32_t service_irp(const w32::detail::ControlRequest& req, Reply& r);
  uint32_t dg_create(uint32_t code, const uint8_t* p, Reply& r);
  // IOCTL_DG_DESTROY and IOCTL_DG_RESET.
  uint32_t dg_destroy(uint32_t code, const uint8_t* p, Reply& r);
  uint32_t vd_create(uint32_t code, const uint8_t* p, Reply& r);
  uint32_t vd_destroy(uint32_t code, const uint8_t* p, Reply& r);
  uint32_t vd_resume(uint32_t code, const uint8_t* p, Reply& r);

  // Internal I/O on a bound controller's namespace (driver_io.cc).
  uint32_t internal_io(const w32::detail::ControlRequest& req, Reply& r);
  uint32_t flush_namespace(uint32_t instance, Reply& r);

  // Opal security send and receive (driver_opal.cc).
  uint32_t opal(const w32::detail::ControlRequest& req, Reply& r);
  void load_opal();

  std::shared_ptr<const Machine> machine_;
  // This driver's owner mark: state.json's ids and disks name it as theirs.
  LiveMark owner_;
  DriverConfig config_;
  std::unique_ptr<Arena> arena_;
  std::chrono::steady_clock::time_point opened_;
  mutable std::mutex mutex_;
  std::multimap<uint64_t, HostMap> maps_;  // by physical address: a few thousand at a time
  std::set<uint32_t> own_ids_;             // ALLOC_ID and BLK_CREATE
  std::map<uint32_t, std::string> blk_;    // instance -> disk interface path
  std::map<uint32_t, uint64_t> dgs_;       // dg id -> size in blocks
  std::map<uint32_t, std::string> vds_;    // vd key -> disk id
  std::map<uint32_t, uint32_t> vd_state_;  // vd key -> resume flag
  std::map<uint32_t, std::vector<uint32_t>> dblfw_;  // instance -> {queues, dg}
  std::set<std::string> forcekmem_;
  std::map<std::string, uint32_t> pd_dgid_;
  OpalDriveSet opal_;
};

}  // namespace simhost::kdriver
