// The common part of every drive kind: construction from the stored entry, the guarded reset
// and disable, the NUMA node, the slot LED request, identity classification and the usable size.
#include "zolvaserver/raid/physical_drive.h"

#include <spdlog/spdlog.h>

#include "zolvaserver/base/enum_text.h"
#include "zolvaserver/led/led_manager.h"
#include "zolvaserver/notify/resource_update_notifier.h"
#include "zolvaserver/platform/disk_enum.h"
#include "zolvaserver/platform/error_domain.h"
#include "zolvaserver/platform/numa.h"

namespace zolva {

// The page and the queue-pair table are raw pointers, so whoever supplies the context must keep
// both alive longer than the drive. Instance and state keep their defaults, -1 and UNKNOWN, so the
// first update_pd_state counts as a change.
ZolvaPhysicalDrive::ZolvaPhysicalDrive(const RaidContext& context,
                                       const zvapi::PhysicalDriveConfig& config)
    : kernel(context.kernel),
      dma(context.dma),
      qp_table(context.qp_table),
      gpu(context.gpu),
      led_manager(context.led_manager),
      ipc_page(context.ipc_page),
      notifier(context.notifier),
      events(context.events),
      pd_type(static_cast<uint32_t>(config.pd_type())),
      guid(config.guid()),
      dg_id(config.dg_id()),
      pd_id(config.pd_id()),
      flags(config.flags()),
      rebuild_pos(config.rebuild_pos()),
      sed_key(config.sed_key()),
      timeout_ms(config.timeout_ms()),
      uuid(config.uuid()),
      restricted_nr_sects(config.restricted_nr_sects()) {
  if (pd_type != zvapi::PDT_NVME_PCI) flags &= ~static_cast<uint32_t>(zvapi::PDF_DBLFWD);
  // Taken after the bit is dropped, so both fields start out equal.
  stored_flags = flags;
}

ZolvaPhysicalDrive::~ZolvaPhysicalDrive() = default;

std::string ZolvaPhysicalDrive::state_text() const {
  return pd_state_to_string(static_cast<int32_t>(state));
}

namespace {

// One guarded control slot: missing drives are left alone, busy answers are retried (3 calls
// in all, no pause), a failure makes the drive count as removed.
struct GuardTexts {
  const char* start;
  // Logged without arguments, so it must hold no placeholder.
  const char* missing;
  // Takes two values, the drive id and then the error. The start and done texts take the id alone.
  const char* failed;
  const char* done;
};

// The texts reach the logger as run-time values, so fmt::runtime is needed: fmt otherwise wants
// format strings it can check while compiling.
template <class Slot>
ErrnoResult guarded(ZolvaPhysicalDrive& pd, const GuardTexts& t, Slot slot) {
  spdlog::debug(fmt::runtime(t.start), pd.pd_id);
  if (pd.state == zvapi::PDS_MISSING) {
    spdlog::debug(t.missing);
    return 0;
  }
  ErrnoResult rc = slot();
  // The count starts at 1 for the call above. Two busy answers followed by a success use all three
  // calls, and a third busy answer is handled as a failure.
  for (int calls = 1; rc == -kEbusy && calls < 3; ++calls) rc = slot();
  if (rc < 0) {
    spdlog::error(fmt::runtime(t.failed), pd.pd_id, rc);
    pd.hot_removed();
    // The caller gets the error of the slot itself, not the result of the removal.
    return rc;
  }
  // A reset or disable turns the drive's write cache back on.
  if (pd.flags & zvapi::PDF_VWC_OFF) pd.set_vwc(false);
  spdlog::debug(fmt::runtime(t.done), pd.pd_id);
  return 0;
}

}  // namespace

ErrnoResult ZolvaPhysicalDrive::reset_pd() {
  static constexpr GuardTexts kTexts{"Resetting PD{}", "Cannot reset missing PD",
                                     "Failed to reset PD{}: {}", "Reset PD{} done"};
  // The lambda calls the virtual slot, so the drive kind's own reset runs under the shared guard.
  return guarded(*this, kTexts, [this] { return reset(); });
}

ErrnoResult ZolvaPhysicalDrive::disable_pd() {
  static constexpr GuardTexts kTexts{"Disabling PD{}", "Cannot disable missing PD",
                                     "Failed to disable PD{}: {}", "Disable PD{} done"};
  return guarded(*this, kTexts, [this] { return disable(); });
}

std::string ZolvaPhysicalDrive::numa_query_path() const {
  if (pd_type != zvapi::PDT_NVME_PCI || !pd_state_has_metadata(static_cast<int32_t>(state)))
    return {};
  return devpath;
}

int32_t ZolvaPhysicalDrive::numa_node() const {
  return numa_node_of(numa_query_path());
}

int32_t numa_node_of(const std::string& path) {
  constexpr int32_t kNoNode = -1;
  if (path.empty()) return kNoNode;
  // A device that can no longer be opened shows as -1 (and the failed open is logged), never as
  // the node of an earlier answer.
  int32_t node = kNoNode;
  if (get_dev_numa_node(path, node) < 0) return kNoNode;
  return node;
}

// Copies the values, so the request stands by itself once it is built.
LedTarget ZolvaPhysicalDrive::led_target() const {
  LedTarget t;
  t.slot_address = slot_addr;
  t.device_address = dev_addr;
  t.device_path = devpath;
  t.state = state;
  return t;
}

void ZolvaPhysicalDrive::update_slot_led() {
  if (!led_manager) return;
  // Locating outranks the state pattern, so a state change during a locate does not end the
  // blinking request.
  if (flags & zvapi::PDF_LOCATING)
    led_manager->locate_pd(led_target());
  else
    led_manager->update_pd_led(led_target());
}

uint64_t usable_sectors(uint64_t raw_sectors, uint64_t restricted_nr_sects) {
  uint64_t n = raw_sectors;
  if (restricted_nr_sects != 0 && restricted_nr_sects < n) n = restricted_nr_sects;
  // Clears the low three bits. With 1003 raw sectors, no restriction gives 1000, a restriction of
  // 500 gives 496, and one of 5000 is ignored.
  return n & ~7ull;
}

uint64_t usable_disk_sectors(uint64_t bytes, uint64_t restricted_nr_sects) {
  // The subtraction below is unsigned and would wrap to a huge size for a smaller disk.
  if (bytes <= kDiskMetaReserve) return 0;
  return usable_sectors((bytes - kDiskMetaReserve) / 512, restricted_nr_sects);
}

namespace {

bool starts_with(const std::string& s, const char* prefix) {
  // Searching backwards from position 0 can match only at the start, so the rest of the text is
  // not scanned.
  return s.rfind(prefix, 0) == 0;
}

}  // namespace

// The return value decides whether the outputs count: a SCSI identity sets `kind` before its path
// lookup, which may still fail. The fabric namespace form leaves `devpath` untouched.
ErrnoResult parse_wwid(const std::string& wwid, std::string& devpath, int32_t& kind,
                       const DiskList* disks) {
  if (starts_with(wwid, "zolva.nvmeof:")) {
    kind = zvapi::PDT_NVME_FABRIC_NS;
    return 0;
  }
  if (starts_with(wwid, "zolva.fake:")) {
    kind = zvapi::PDT_FAKE;
    devpath = "zolvadev:fake";
    return 0;
  }
  if (starts_with(wwid, "zolva.blk:")) {
    kind = zvapi::PDT_GENERIC_BLK;
    // 10 is the length of "zolva.blk:", so everything after the colon is taken as the path.
    devpath = wwid.substr(10);
    return 0;
  }
  if (starts_with(wwid, "t10.") || starts_with(wwid, "naa.")) {
    kind = zvapi::PDT_SCSI;
    return scsi_get_devpath_by_wwid(wwid, devpath);
  }
  // Declared at function level because `found` and `ns` point into the list until the path is
  // copied at the end.
  DiskList own;
  if (!disks) {
    // The listing's Windows error is handed on as it stands.
    if (WinResult listed = list_system_disks(own); listed < 0)
      return errno_result_keeping_windows_number(listed);
    disks = &own;
  }
  const DiskInfo* found = nullptr;
  const NamespaceInfo* ns = nullptr;
  if (starts_with(wwid, "nqn.")) {
    auto it = disks->disks.find(wwid);
    if (it == disks->disks.end() || it->second.namespaces.empty()) return -kEnoent;
    found = &it->second;
    // An NQN names no particular namespace, so the first one in the map stands for the disk.
    ns = &found->namespaces.begin()->second;
  } else {
    // Other identities go through the index to an NQN and a namespace id. Each step is checked, so
    // an index entry whose disk or namespace is not listed ends as not found.
    auto ref = disks->wwid_index.find(wwid);
    if (ref != disks->wwid_index.end()) {
      auto it = disks->disks.find(ref->second.nqn);
      if (it != disks->disks.end()) {
        auto nit = it->second.namespaces.find(ref->second.nsid);
        if (nit != it->second.namespaces.end()) {
          found = &it->second;
          ns = &nit->second;
        }
      }
    }
    if (!found) {
      spdlog::error("Cannot find the WWID: {}", wwid);
      return -kEnoent;
    }
  }
  kind = disk_entry_lacks_pcie(*found) ? zvapi::PDT_NVME_FABRIC : zvapi::PDT_NVME_PCI;
  devpath = ns->path;
  return 0;
}

}  // namespace zolva
