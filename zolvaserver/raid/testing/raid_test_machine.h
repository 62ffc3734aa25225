// Test fixture of the RAID core: a simulated machine in a temporary folder with a few NVMe
// controllers and SCSI disks (each backed by a sparse image file), and the handles drives and
// groups are given (context()): the open kernel driver, an emulated GPU with its GPUDevice, the
// DMASpace, the IPCPage over the driver's shared page, a LED manager of its own, the event
// store of this machine's event.db (the process store, reset at construction and destruction,
// so that a test reads it with ZolvaEventDB::GetInstance), the process notifier, and no
// consistency-check manager unless a test sets one.
//
//   zolva::testing::RaidTestMachine m;               // 2 NVMe (256 MiB), 2 SCSI (256 MiB)
//   auto pd = m.make_drive(m.nvme_config(0, 0));       // PD0 on controller nvme0
//   auto blk = m.make_drive(m.blk_config(1, 0));       // PD1: "zolva.blk:" + scsi0's path
//   m.hotremove_nvme(0); pd->hot_removed(); ...
//
// One object at a time per process (the simulated machine is selected through ZOLVA_SIMHOST).
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "simhost/machine/temp_machine.h"
#include "zolvaapi.pb.h"
#include "zolvaserver/gpu/ipc_page.h"
#include "zolvaserver/raid/physical_drive.h"
#include "zolvaserver/raid/raid_context.h"

namespace zolva::testing {

class EmulatedGpu;

struct RaidMachineOptions {
  uint32_t nvme_count = 2;
  uint64_t nvme_size = 256ull << 20;  // bytes, multiple of 4096, at least 128 MiB
  uint32_t scsi_count = 2;
  uint64_t scsi_size = 256ull << 20;  // bytes, multiple of 512
  // Members laid over the default host.json (e.g. {"kdriver": {"nrq": 8}}), member by member
  // at the top level.
  nlohmann::json host_json = nlohmann::json::object();
  bool with_gpu = true;  // false: no GPUDevice and DMASpace (ipc_page then a private page)
};

class RaidTestMachine {
 public:
  explicit RaidTestMachine(RaidMachineOptions options = {});
  ~RaidTestMachine();
  RaidTestMachine(const RaidTestMachine&) = delete;
  RaidTestMachine& operator=(const RaidTestMachine&) = delete;

  const std::string& root() const { return machine_->root(); }

  // Identities and files of the simulated devices.
  std::string nvme_nqn(unsigned index) const;
  std::string nvme_image(unsigned index) const;  // native path of namespace 1's image
  std::string scsi_path(unsigned index) const;   // the disk's interface path
  std::string scsi_image(unsigned index) const;  // native path of the disk's image
  std::string scsi_wwid(unsigned index) const;   // identity the SCSI kind looks up
  std::string blk_guid(unsigned index) const { return "zolva.blk:" + scsi_path(index); }

  // Stored configuration entries as the configuration holds them (dg_id -1, rebuild_pos all
  // ones, timeout_ms 1000 for block devices so that a failing size read costs one second).
  zvapi::PhysicalDriveConfig nvme_config(int32_t pd_id, unsigned index) const;
  zvapi::PhysicalDriveConfig blk_config(int32_t pd_id, unsigned index) const;
  zvapi::PhysicalDriveConfig scsi_config(int32_t pd_id, unsigned index) const;
  zvapi::PhysicalDriveConfig fake_config(int32_t pd_id, uint64_t restricted = 0) const;

  // The handles below as the RAID core takes them (ipc_page: this object's page).
  RaidContext context();
  // create_physical_drive with context().
  std::shared_ptr<ZolvaPhysicalDrive> make_drive(const zvapi::PhysicalDriveConfig& config);

  // Surprise removal and arrival of a controller ("nvme:nvme0") or disk ("scsi:scsi0"), as
  // `zolva-simhost hotremove` / `hotplug` do.
  // False when nothing changed (a controller bound to the product driver has no inbox disk).
  bool hotremove(const std::string& device);
  bool hotplug(const std::string& device);

  // Journal lines whose "call" is `call` (e.g. "kdriver.ioctl"), oldest first.
  std::vector<nlohmann::json> journal(const std::string& call) const;
  // kdriver.ioctl lines of one code name ("IOCTL_BLK_CREATE"), also those of requests wrapped
  // in the service IRP, whose "op" names the code they carry.
  std::vector<nlohmann::json> ioctls(const std::string& name) const;

  // Drive handles (public so tests can pass or replace them).
  std::shared_ptr<ZolvaHandle> kernel;
  std::shared_ptr<GPUDevice> gpu;
  std::shared_ptr<DMASpace> dma;
  std::shared_ptr<ZolvaLedManager> led_manager;
  IPCPage ipc_page;  // over dma's IPC page (or a private zeroed page without a GPU)
  std::shared_ptr<ZolvaEventDB> events;              // ZolvaEventDB::GetInstance of this machine
  std::shared_ptr<ResourceUpdateNotifier> notifier;  // ResourceUpdateNotifier::GetInstance
  std::shared_ptr<CCManager> cc_manager;             // null unless a test sets one

 private:
  std::unique_ptr<simhost::TempMachine> machine_;
  std::unique_ptr<EmulatedGpu> emulated_gpu_;
  std::vector<unsigned char> private_page_;
};

// A machine without NVMe or SCSI disks (fake drives only) and without the GPU: no DMA space, the
// IPC page a private one. Setting up and taking down the DMA space costs some ten thousand
// kernel-driver calls; tests of the group logic do not need it.
RaidMachineOptions no_disks();

// `n` fake drives of 1 MiB with pd ids first.., bound to group `dg` as online members. Throws
// std::runtime_error when one cannot be made or is not online.
std::vector<std::shared_ptr<ZolvaPhysicalDrive>> fake_members(RaidTestMachine& m, int n,
                                                              int32_t dg = 0, int first = 0);

}  // namespace zolva::testing
