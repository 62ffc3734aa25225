// RaidContext: the handles the RAID core works with. The core fetches no process-wide instance
// of its own: the service start makes them (the event store, the consistency-check manager, the
// LED manager, the notifier, the kernel-driver handle, the GPU objects) and hands them in here.
// The array keeps one (RaidArray::context); every drive and group copies the handles it uses
// when it is built (create_physical_drive, create_dg), so a handle set afterwards reaches only
// the objects built afterwards.
//
// Every handle may be empty, and an empty one means that the thing is absent: no kernel
// driver, no DMA space or no queue-pair table (no queue-pair entries are written), no GPU
// device, no page (nothing is mirrored or published), no LED manager (no LED is switched), no
// event store (nothing is recorded), no notifier (no listener hears of a change), no
// consistency-check manager (no check shows in a group's layout record, none is cleared).
//
// There is no port for a GPU layout kick: nothing in the core asks for one. An operation that
// changes what the GPU kernels run says so in its result (ZolvaDriveGroup::set_rebuild_speed),
// and the service kicks.
//
// Tests build one from test instances (zolvaserver/raid/testing: RaidTestMachine::context).
#pragma once

#include <array>
#include <memory>

#include "zolvaserver/gpu/shared_layouts.h"

namespace zolva {

class CCManager;
class DMASpace;
class GPUDevice;
class IPCPage;
class ResourceUpdateNotifier;
class ZolvaEventDB;
class ZolvaHandle;
class ZolvaLedManager;

struct RaidContext {
  std::shared_ptr<ZolvaHandle> kernel;  // the open kernel driver
  std::shared_ptr<DMASpace> dma;
  // The host copy of the queue-pair table the drives' and groups' entries are written into
  // (the service: the process's nvme_qps, which the kernel launch copies), not owned.
  std::array<unsigned char, qp::kTableBytes>* qp_table = nullptr;
  std::shared_ptr<GPUDevice> gpu;
  // The page shared with the GPU kernels, not owned: the holder keeps the view alive while any
  // object built with this context exists (the service's view is invalid while it is stopped).
  IPCPage* ipc_page = nullptr;
  std::shared_ptr<ZolvaLedManager> led_manager;
  std::shared_ptr<ZolvaEventDB> events;
  std::shared_ptr<ResourceUpdateNotifier> notifier;
  std::shared_ptr<CCManager> cc_manager;
};

}  // namespace zolva
