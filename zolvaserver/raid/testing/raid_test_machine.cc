/*
 * Builds and takes down the simulated machine that RAID tests run on, and hands out its devices,
 * drive configurations and journal. The constructor works in dependency order: machine, event
 * store and notifier, kernel driver, then optionally GPU, DMA pools and IPC page. Tests get a
 * drive by passing a *_config result to make_drive, which bundles the current handles through
 * context(). Device look-ups go to the currently selected machine each time, so they see its state
 * at the moment of the call.
 */
#include "zolvaserver/raid/testing/raid_test_machine.h"

#include <stdexcept>

#include "simhost/machine/devices.h"
#include "simhost/machine/machine.h"
#include "w32/files.h"
#include "zolvaserver/events/zolva_event_db.h"
#include "zolvaserver/gpu/dma_space.h"
#include "zolvaserver/gpu/driver_kernel_memory.h"
#include "zolvaserver/gpu/gpu_device.h"
#include "zolvaserver/gpu/testing/engine_test_util.h"
#include "zolvaserver/led/led_manager.h"
#include "zolvaserver/notify/resource_update_notifier.h"
#include "zolvaserver/platform/disk_enum.h"
#include "zolvaserver/platform/zolva_handle.h"

namespace zolva::testing {

namespace {

// A failed open gives INVALID_HANDLE_VALUE, not null, so that is the value to test before the
// handle is wrapped.
std::shared_ptr<ZolvaHandle> open_driver() {
  w32::HANDLE h = w32::CreateFileA("\\\\.\\ZolvaCtl", w32::GENERIC_READ | w32::GENERIC_WRITE,
                                   w32::FILE_SHARE_READ | w32::FILE_SHARE_WRITE, nullptr,
                                   w32::OPEN_EXISTING, w32::FILE_FLAG_OVERLAPPED, nullptr);
  if (h == w32::INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open the kernel driver");
  return std::make_shared<ZolvaWinHandle>(h);
}

std::shared_ptr<const simhost::Machine> current() {
  auto m = simhost::Machine::current();
  if (!m) throw std::runtime_error("no simulated machine selected");
  return m;
}

simhost::DiskNode scsi_node(unsigned index) {
  auto d = simhost::find_disk_by_id(*current(), "scsi:scsi" + std::to_string(index));
  if (!d) throw std::runtime_error("no SCSI disk " + std::to_string(index));
  return *d;
}

}  // namespace

RaidTestMachine::RaidTestMachine(RaidMachineOptions options) {
  simhost::InitOptions init;
  init.nvme_count = options.nvme_count;
  init.nvme_size = options.nvme_size;
  init.scsi_count = options.scsi_count;
  init.scsi_size = options.scsi_size;
  // Set whatever the options hold, so counts of 0, as from no_disks(), are also passed on as
  // given.
  init.nvme_given = init.scsi_given = true;
  if (!options.host_json.empty()) init.from = options.host_json;
  // Must come before the event store and the driver are opened, as both belong to the selected
  // machine.
  machine_ = std::make_unique<simhost::TempMachine>(init);
  // Drives and groups record their events into this machine's store.
  ZolvaEventDB::reset_instance();
  events = ZolvaEventDB::GetInstance();
  notifier = ResourceUpdateNotifier::GetInstance();
  kernel = open_driver();
  led_manager = std::make_shared<ZolvaLedManager>();
  if (options.with_gpu) {
    // The emulated GPU has to exist before GPUDevice::create looks for a device.
    emulated_gpu_ = std::make_unique<EmulatedGpu>();
    auto km = make_driver_kernel_memory(kernel);
    gpu = GPUDevice::create(km, 0);
    if (!gpu) throw std::runtime_error("GPUDevice::create failed");
    dma = setup_dma_pools(km, gpu);
    if (!dma) throw std::runtime_error("setup_dma_pools failed");
    // The page lies in memory owned by dma, so ipc_page must not be used once dma is gone.
    ipc_page = IPCPage(dma->ipc_page().host);
    ipc_page.reset();
  } else {
    // ipc_page points into this vector, so it must not be resized afterwards.
    private_page_.assign(4096, 0);
    ipc_page = IPCPage(private_page_.data());
  }
}

RaidTestMachine::~RaidTestMachine() {
  // Spelled out because the implicit order would be wrong: members die in reverse order of
  // declaration, so machine_ and emulated_gpu_ would go before the driver, GPU and DMA handles
  // that use them. Each reset drops just the fixture's reference, so tests should release their
  // drives first.
  cc_manager.reset();
  dma.reset();
  gpu.reset();
  emulated_gpu_.reset();
  led_manager.reset();
  kernel.reset();
  notifier.reset();
  events.reset();
  // Drops the process-wide instance while the machine still exists, so that the next fixture
  // starts with its own store.
  ZolvaEventDB::reset_instance();
  machine_.reset();
}

RaidContext RaidTestMachine::context() {
  // A snapshot: a cc_manager set later reaches only contexts taken after that. The IPC page is
  // passed by address, so this object must outlive whatever uses the context. Without a GPU, dma
  // and gpu are null.
  RaidContext c;
  c.kernel = kernel;
  c.dma = dma;
  c.qp_table = &nvme_qps();
  c.gpu = gpu;
  c.ipc_page = &ipc_page;
  c.led_manager = led_manager;
  c.events = events;
  c.notifier = notifier;
  c.cc_manager = cc_manager;
  return c;
}

std::string RaidTestMachine::nvme_nqn(unsigned index) const {
  auto ctrls = simhost::list_nvme_controllers(*current());
  if (index >= ctrls.size())
    throw std::runtime_error("no NVMe controller " + std::to_string(index));
  return ctrls[index].config.subnqn;
}

std::string RaidTestMachine::nvme_image(unsigned index) const {
  return simhost::nvme_image_path(*current(), index);
}

std::string RaidTestMachine::scsi_path(unsigned index) const {
  return scsi_node(index).interface_path;
}

std::string RaidTestMachine::scsi_image(unsigned index) const {
  return scsi_node(index).image;
}

std::string RaidTestMachine::scsi_wwid(unsigned index) const {
  std::string wwid, model;
  uint64_t size = 0;
  bool hdd = false;
  // The call fills all four outputs; only the WWID is wanted here. A negative result is a failure.
  if (scsi_get_dev_info(scsi_path(index), wwid, model, size, hdd) < 0)
    throw std::runtime_error("cannot read the WWID of SCSI disk " + std::to_string(index));
  return wwid;
}

namespace {

// Fields common to the drive kinds. The GUID is what ties an entry to its device: the NQN for
// NVMe, the WWID for SCSI, a prefixed path for block devices.
zvapi::PhysicalDriveConfig base_config(int32_t pd_id, zvapi::PhysicalDriveType type,
                                       const std::string& guid) {
  zvapi::PhysicalDriveConfig c;
  c.set_pd_id(pd_id);
  c.set_dg_id(-1);
  c.set_guid(guid);
  c.set_pd_type(type);
  c.set_rebuild_pos(~0ull);
  return c;
}

}  // namespace

zvapi::PhysicalDriveConfig RaidTestMachine::nvme_config(int32_t pd_id, unsigned index) const {
  return base_config(pd_id, zvapi::PDT_NVME_PCI, nvme_nqn(index));
}

zvapi::PhysicalDriveConfig RaidTestMachine::blk_config(int32_t pd_id, unsigned index) const {
  auto c = base_config(pd_id, zvapi::PDT_GENERIC_BLK, blk_guid(index));
  c.set_timeout_ms(1000);
  return c;
}

zvapi::PhysicalDriveConfig RaidTestMachine::scsi_config(int32_t pd_id, unsigned index) const {
  return base_config(pd_id, zvapi::PDT_SCSI, scsi_wwid(index));
}

zvapi::PhysicalDriveConfig RaidTestMachine::fake_config(int32_t pd_id, uint64_t restricted) const {
  // No device stands behind a fake drive, so its identity comes from the pd id: id 5 gives
  // "zolva.fake:5". Different ids are enough to keep two fakes apart.
  auto c = base_config(pd_id, zvapi::PDT_FAKE, "zolva.fake:" + std::to_string(pd_id));
  c.set_restricted_nr_sects(restricted);
  return c;
}

std::shared_ptr<ZolvaPhysicalDrive> RaidTestMachine::make_drive(
    const zvapi::PhysicalDriveConfig& config) {
  // Takes ownership of the new drive; a null result stays a null pointer, which callers must
  // check.
  return std::shared_ptr<ZolvaPhysicalDrive>(create_physical_drive(context(), config));
}

bool RaidTestMachine::hotremove(const std::string& device) {
  return simhost::hot_remove(*current(), device);
}

bool RaidTestMachine::hotplug(const std::string& device) {
  return simhost::hot_plug(*current(), device);
}

std::vector<nlohmann::json> RaidTestMachine::journal(const std::string& call) const {
  return current()->journal().read_calls(call);
}

std::vector<nlohmann::json> RaidTestMachine::ioctls(const std::string& name) const {
  std::vector<nlohmann::json> out;
  // The name is a JSON string in the line, as "name" or as the "op" of a wrapped request.
  for (auto& line : current()->journal().read_calls("kdriver.ioctl", "\"" + name + "\""))
    if (line["args"].value("name", "") == name || line["args"].value("op", "") == name)
      out.push_back(line);
  return out;
}

RaidMachineOptions no_disks() {
  // Members not named here, such as the disk sizes, keep their defaults.
  return RaidMachineOptions{.nvme_count = 0, .scsi_count = 0, .with_gpu = false};
}

// Ids run upwards from first: n 3 and first 4 give 4, 5 and 6. With n 0 the result is empty.
std::vector<std::shared_ptr<ZolvaPhysicalDrive>> fake_members(RaidTestMachine& m, int n, int32_t dg,
                                                              int first) {
  std::vector<std::shared_ptr<ZolvaPhysicalDrive>> out;
  for (int i = 0; i < n; ++i) {
    auto pd = m.make_drive(m.fake_config(first + i, 1 << 20));
    if (!pd) throw std::runtime_error("cannot make fake drive " + std::to_string(first + i));
    // Binding comes before the state check, since members are expected to be online once they
    // belong to the group.
    pd->bind_dg(dg, false);
    if (pd->state != zvapi::PDS_ONLINE)
      throw std::runtime_error("fake drive " + std::to_string(first + i) + " is not online");
    out.push_back(pd);
  }
  return out;
}

}  // namespace zolva::testing
