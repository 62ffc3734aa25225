/*
 * Builds the address space that the service, the GPU and the drives share, and fills the
 * queue-pair entries that point into it. Set-up reads the kernel's pool description, checks it,
 * maps the pool nodes, and then maps a table of preallocated areas into host_. Pool nodes are kept
 * as differences from their physical addresses in offs_, where -1 means not mapped, while table
 * areas are kept as full records. After a GPU reset only the device side of both is recomputed.
 * The queue-pair table is separate, process-wide state, filled from records that callers pass in.
 */
#include "zolvaserver/gpu/dma_space.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cstring>
#include <set>

namespace zolva {
namespace {

// Reads little-endian fields in place from the raw pool description. It owns nothing, so the bytes
// must outlive the view.
struct PoolView {
  const unsigned char* b;
  std::uint32_t u32(std::size_t off) const { return load_le<std::uint32_t>(b, off); }
  std::uint64_t u64(std::size_t off) const { return load_le<std::uint64_t>(b, off); }
  std::uint32_t count() const { return u32(pool::kCount); }
  unsigned id(unsigned i) const { return b[pool::kNodeIds + i]; }
};

// Unmaps the pool nodes recorded in `offs` (entries not -1) and resets their entries.
void unmap_nodes(GPUDevice& gpu, const PoolView& p,
                 std::array<std::int64_t, offs::kEntries>& offs) {
  const std::uint64_t kern_len = std::uint64_t{p.u32(pool::kKernPages)} * 4096;
  const std::uint64_t gpu_len = std::uint64_t{p.u32(pool::kGpuPages)} * 4096;
  // Walks every possible node id rather than the description's list, because offs is indexed by id
  // and -1 already tells which nodes were mapped. This lets it clean up a set-up that stopped
  // halfway, and running it twice unmaps nothing twice.
  for (unsigned j = 0; j < pool::kMaxNodes; ++j) {
    if (offs[offs::kKernDevice + j] != -1) {
      gpu.unmap_host_memory(p.u64(pool::kKernPhys + 8 * j), kern_len);
      offs[offs::kKernDevice + j] = offs[offs::kKernHost + j] = -1;
    }
    if (offs[offs::kGpuDevice + j] != -1) {
      gpu.unmap_host_memory(p.u64(pool::kGpuPhys + 8 * j), gpu_len);
      offs[offs::kGpuDevice + j] = offs[offs::kGpuHost + j] = -1;
    }
  }
}

// The index decides the length of an entry, so the table must keep the order in which it was
// mapped. Clearing each record keeps a second pass from unmapping it again.
void unmap_table(GPUDevice& gpu, std::vector<DmaRecord>& table) {
  for (std::size_t k = 0; k < table.size(); ++k) {
    if (table[k].mapped()) gpu.unmap_host_memory(table[k].physical, prealloc::entry_bytes(k));
    table[k] = {};
  }
}

// Maps one pool node; false after the error log.
bool map_node(GPUDevice& gpu, std::uint64_t phys, std::uint32_t pages, unsigned j,
              std::array<std::int64_t, offs::kEntries>& offs, unsigned dev_idx, unsigned host_idx,
              const char* fail_text, const char* kind) {
  const DmaRecord r = gpu.map_host_memory(phys, std::uint64_t{pages} * 4096, true);
  if (r.physical == 0) {
    spdlog::error("{}", fail_text);
    return false;
  }
  // The difference is stored, so adding it to a physical address inside the node gives the device
  // address: physical 0x1000000 mapped at device 0x5000000 stores 0x4000000. A device address
  // below the physical one gives a negative difference, which still adds back correctly. On
  // failure the entries stay -1 and clean-up skips them.
  offs[dev_idx + j] = static_cast<std::int64_t>(r.device - r.physical);
  offs[host_idx + j] = static_cast<std::int64_t>(r.host - r.physical);
  spdlog::debug(
      "DMA {} pool node {}: PGNR: {}, Kernel Address: {:#x}, User Address: {:#x}, "
      "Device Address: {:x}",
      kind, j, pages, r.physical, r.host, r.device);
  return true;
}

}  // namespace

// Returns an empty string when the description is acceptable, otherwise the reason for refusing
// it. A description with no nodes passes.
std::string check_pool_info(const unsigned char* info) {
  const PoolView p{info};
  if (p.count() > pool::kMaxNodes) return fmt::format("{} pool nodes", p.count());
  const std::uint32_t kern_pages = p.u32(pool::kKernPages), gpu_pages = p.u32(pool::kGpuPages);
  const std::uint32_t a = p.u32(pool::kPageCountA), b = p.u32(pool::kPageCountB);
  // The table lengths below are kern_pages - a and gpu_pages - b in unsigned arithmetic; a larger
  // count would wrap to a huge length.
  if (p.count() > 0 && (a > kern_pages || b > gpu_pages)) {
    return fmt::format("page-address tables larger than their nodes ({}/{}, {}/{})", a, kern_pages,
                       b, gpu_pages);
  }
  std::set<unsigned> seen;
  // The table [t, t + len) must lie inside the node [n, n + node_len).
  auto inside = [](std::uint64_t n, std::uint64_t node_len, std::uint64_t t, std::uint64_t len) {
    // Compares by subtraction so that t + len cannot overflow, and the last term refuses a node
    // that wraps past the end of the address space. For a 512-page node with a = 510 the table is
    // 2 pages long, so it may start at most 510 pages into the node.
    return n != 0 && t >= n && t - n <= node_len && len <= node_len - (t - n) && n + node_len >= n;
  };
  for (unsigned i = 0; i < p.count(); ++i) {
    const unsigned j = p.id(i);
    // The id is a byte, up to 255, and indexes the address arrays and offs_, so it must be bounded
    // before either is read.
    if (j >= pool::kMaxNodes) return fmt::format("node {} has id {}", i, j);
    // Two nodes with one id would share the same offs_ slots, and the second mapping would
    // overwrite the record needed to unmap the first.
    if (!seen.insert(j).second) return fmt::format("node id {} given twice", j);
    if (!inside(p.u64(pool::kKernPhys + 8 * j), std::uint64_t{kern_pages} * 4096,
                p.u64(pool::kKernTblPhys + 8 * j), std::uint64_t{kern_pages - a} * 4096)) {
      return fmt::format("page-address table of kernel-pool node {} outside the node", j);
    }
    if (!inside(p.u64(pool::kGpuPhys + 8 * j), std::uint64_t{gpu_pages} * 4096,
                p.u64(pool::kGpuTblPhys + 8 * j), std::uint64_t{gpu_pages - b} * 4096)) {
      return fmt::format("page-address table of GPU-pool node {} outside the node", j);
    }
  }
  return {};
}

// Returns null on any failure, with whatever was mapped until then unmapped again.
std::shared_ptr<DMASpace> setup_dma_pools(std::shared_ptr<KernelMemory> kernel,
                                          std::shared_ptr<GPUDevice> gpu) {
  std::shared_ptr<DMASpace> s(new DMASpace());
  s->offs_.fill(-1);
  s->host_.assign(prealloc::kHostEntries, DmaRecord{});
  std::vector<unsigned char> table(prealloc::kSize);
  if (kernel->get_dma_pool(s->pool_.data()) != 0) {
    spdlog::error("Failed to get DMA pool from kernel");
    return nullptr;
  }
  // The description decides what gets mapped: refuse one the driver got wrong.
  if (std::string why = check_pool_info(s->pool_.data()); !why.empty()) {
    spdlog::error("Failed to get DMA pool from kernel");
    spdlog::error("DMA pool description refused: {}", why);
    return nullptr;
  }
  const PoolView p{s->pool_.data()};
  // Undoes the pool nodes only; a failure in the table stage must call unmap_table first, since
  // host_ is dropped here.
  auto cleanup = [&]() -> std::shared_ptr<DMASpace> {
    unmap_nodes(*gpu, p, s->offs_);
    s->host_.clear();  // nothing of it stays mapped (unmapped where it failed)
    return nullptr;
  };
  for (unsigned i = 0; i < p.count(); ++i) {
    const unsigned j = p.id(i);
    if (!map_node(*gpu, p.u64(pool::kKernPhys + 8 * j), p.u32(pool::kKernPages), j, s->offs_,
                  offs::kKernDevice, offs::kKernHost, "Failed to map Kern DMA pools from kernel",
                  "Kern") ||
        !map_node(*gpu, p.u64(pool::kGpuPhys + 8 * j), p.u32(pool::kGpuPages), j, s->offs_,
                  offs::kGpuDevice, offs::kGpuHost, "Failed to map GPU DMA pools from kernel",
                  "GPU")) {
      return cleanup();
    }
  }
  if (kernel->get_prealloc_mem(table.data()) != 0) {
    spdlog::error("Failed to get DMA addrs from kernel");
    return cleanup();
  }
  // One index k selects the physical address in the kernel's table, the record in host_ and the
  // length of the area.
  auto map_entry = [&](std::size_t k) {
    const std::uint64_t phys = load_le<std::uint64_t>(table.data(), 8 * k);
    s->host_[k] = gpu->map_host_memory(phys, prealloc::entry_bytes(k), true);
    return s->host_[k].mapped();
  };
  // ok stops the loops at the first area that fails; the records not reached stay all zero, which
  // unmap_table skips.
  bool ok = map_entry(prealloc::kIpcPage);
  for (unsigned k = 0; ok && k < prealloc::kDgQueues; ++k) {
    ok = map_entry(prealloc::kDgSq + k) && map_entry(prealloc::kDgCq + k);
  }
  for (unsigned k = 0; ok && k < prealloc::kPdQueues; ++k) {
    ok = map_entry(prealloc::kPdSq + k) && map_entry(prealloc::kPdCq + k);
  }
  for (unsigned k = 0; ok && k < prealloc::kDoorbells; ++k)
    ok = map_entry(prealloc::kPdDoorbell + k);
  if (!ok) {
    unmap_table(*gpu, s->host_);
    return cleanup();
  }
  // Ownership is taken last: a null gpu_ tells the destructor that there is nothing to unmap.
  s->kernel_ = std::move(kernel);
  s->gpu_ = std::move(gpu);
  return s;
}

DMASpace::~DMASpace() {
  if (!gpu_) return;  // a set-up that failed cleaned up itself
  unmap_table(*gpu_, host_);
  unmap_nodes(*gpu_, PoolView{pool_.data()}, offs_);
}

// Host and physical addresses stay as they are. Returns 0, or -5 if there is no GPU or some
// address was not found; the remaining addresses are still refreshed.
int DMASpace::refresh_device_addresses() {
  if (!gpu_) return -5;
  int rc = 0;
  auto device_of = [&](std::uint64_t physical) {
    const std::uint64_t d = gpu_->device_address(physical);
    if (d == 0) {
      spdlog::error("DMA space: {:#x} has no device address after the GPU reset", physical);
      rc = -5;
    }
    return d;
  };
  for (DmaRecord& r : host_) {
    if (r.mapped()) r.device = device_of(r.physical);
  }
  const PoolView p{pool_.data()};
  for (unsigned j = 0; j < pool::kMaxNodes; ++j) {
    if (offs_[offs::kKernDevice + j] != -1) {
      const std::uint64_t phys = p.u64(pool::kKernPhys + 8 * j);
      // When no device address is found the difference becomes minus phys, so the sum yields
      // device address 0 and not a stale one.
      offs_[offs::kKernDevice + j] = static_cast<std::int64_t>(device_of(phys) - phys);
    }
    if (offs_[offs::kGpuDevice + j] != -1) {
      const std::uint64_t phys = p.u64(pool::kGpuPhys + 8 * j);
      offs_[offs::kGpuDevice + j] = static_cast<std::int64_t>(device_of(phys) - phys);
    }
  }
  return rc;
}

DmaRecord DMASpace::pd_sq_area(unsigned instance, unsigned queue, bool) const {
  // Each instance takes 65 consecutive records: instance 2, queue 3 gives 130 + 3 + 1024 = 1157.
  // The 2080 records before the base used by pd_cq_area hold 32 instances, so callers must keep
  // instance below 32 and queue below 65.
  return host_[65 * instance + queue + 1024];
}

DmaRecord DMASpace::pd_cq_area(unsigned instance, unsigned queue, bool) const {
  return host_[65 * instance + queue + 3104];
}

// Built on first use with every byte 0xFF, so an entry not yet filled has 0xFF in its set-up byte,
// not 0; only 1 marks a filled one.
QueuePairTable& nvme_qps() {
  static QueuePairTable table = [] {
    QueuePairTable t;
    t.fill(0xFF);
    return t;
  }();
  return table;
}

void reset_nvme_qps() {
  nvme_qps().fill(0xFF);
}

void init_nvme_qp(unsigned entry, std::uint16_t queue_id, std::uint32_t stride,
                  const DmaRecord& doorbell_page, const DmaRecord& sq, const DmaRecord& cq,
                  int kind) {
  init_nvme_qp(nvme_qps(), entry, queue_id, stride, doorbell_page, sq, cq, kind);
}

// Both queue areas must already be mapped for the host at their full size for this kind, because
// they are cleared through their host addresses.
void init_nvme_qp(QueuePairTable& table, unsigned entry, std::uint16_t queue_id,
                  std::uint32_t stride, const DmaRecord& doorbell_page, const DmaRecord& sq,
                  const DmaRecord& cq, int kind) {
  unsigned char* e = table.data() + std::size_t{entry} * qp::kEntryBytes;
  const std::uint32_t q = queue_id;
  // Submission and completion doorbells alternate, one stride apart: queue 3 with stride 4 has
  // them at 24 and 28 bytes from the start of the doorbell page.
  const std::uint32_t sq_db = 2u * q * stride;  // 32-bit products, as the register rule has
  const std::uint32_t cq_db = (2u * q + 1u) * stride;
  store_le<std::uint16_t>(e, qp::kQueueId, queue_id);
  store_le<std::uint64_t>(e, qp::kSqPhys, sq.physical);
  store_le<std::uint32_t>(e, qp::kSqKept0, 0);
  store_le<std::uint32_t>(e, qp::kSqKept1, 0);
  store_le<std::uint64_t>(e, qp::kSqDbDevice, doorbell_page.device + sq_db);
  store_le<std::uint64_t>(e, qp::kSqDbHost, doorbell_page.host + sq_db);
  store_le<std::uint64_t>(e, qp::kSqDevice, sq.device);
  store_le<std::uint64_t>(e, qp::kSqHost, sq.host);
  std::memset(reinterpret_cast<void*>(sq.host), 0,
              kind == 1 ? prealloc::kPdSqBytes : prealloc::kDgSqBytes);
  store_le<std::uint64_t>(e, qp::kCqPhys, cq.physical);
  store_le<std::uint32_t>(e, qp::kCqKept0, 0);
  store_le<std::uint32_t>(e, qp::kCqKept1, 0);
  store_le<std::uint64_t>(e, qp::kCqDbDevice, doorbell_page.device + cq_db);
  store_le<std::uint64_t>(e, qp::kCqDbHost, doorbell_page.host + cq_db);
  store_le<std::uint64_t>(e, qp::kCqDevice, cq.device);
  store_le<std::uint64_t>(e, qp::kCqHost, cq.host);
  // NVMe tells new completions by a phase bit that starts at 1, so leftovers in this memory could
  // pass for fresh completions unless it is zeroed.
  std::memset(reinterpret_cast<void*>(cq.host), 0,
              kind == 1 ? prealloc::kPdCqBytes : prealloc::kDgCqBytes);
  // Written last, once the addresses are stored and both queues are cleared.
  e[qp::kSetUp] = 1;
}

}  // namespace zolva
