// A drive group's queue pairs in the host queue-pair table, and its reset in the kernel driver.
#include <spdlog/spdlog.h>

#include <cstring>

#include "zolvaserver/gpu/dma_space.h"
#include "zolvaserver/gpu/shared_layouts.h"
#include "zolvaserver/raid/drive_group.h"

namespace zolva {

// Sets up the group's queue pairs in the host table and adds their entry numbers to `changed`,
// keeping what the set already holds. A bad id or a missing table leaves both untouched.
void setup_dg_queues(const ZolvaDriveGroup& group, const DMASpace& dma,
                     std::set<unsigned>& changed) {
  if (group.id < 0 || group.id >= static_cast<int32_t>(ipc::kGroups)) {
    spdlog::error("DG{}: no queue slots for this group id", group.id);
    return;
  }
  if (!group.qp_table) {
    spdlog::error("DG{}: no queue-pair table", group.id);
    return;
  }
  const auto g = static_cast<unsigned>(group.id);
  const DmaRecord doorbells = dma.dg_doorbell_page(g);
  // The group's queue pairs share this page, so it is cleared once, before the first of them is
  // set up.
  if (doorbells.host != 0)
    std::memset(reinterpret_cast<void*>(doorbells.host), 0, prealloc::kDoorbellBytes);
  // Queue numbers start at 1: group 1, queue 1 is entry 2079 + 128 + 1 = 2208.
  for (unsigned q = 1; q <= qp::kDgQueueSlots; ++q) {
    const DmaRecord sq = dma.dg_sq_area(g, q);
    const DmaRecord cq = dma.dg_cq_area(g, q);
    const unsigned entry = qp::dg_entry(g, q);  // 2079 + 128 g + q
    init_nvme_qp(*group.qp_table, entry, static_cast<std::uint16_t>(q), 4, doorbells, sq, cq, 0);
    changed.insert(entry);
  }
}

ErrnoResult ZolvaDriveGroup::reset_dg() {
  spdlog::info("DG{}: Reset DG{} start", id, id);
  const ErrnoResult rc = ioctl_dg_reset(kernel, static_cast<uint32_t>(id));
  if (rc < 0) {
    spdlog::error("DG{}: Can not reset DG in kernel module", id);
    return rc;
  }
  spdlog::info("DG{}: Reset DG{} end", id, id);
  // Callers see 0 for success, whatever non-negative value the driver returned.
  return 0;
}

}  // namespace zolva
