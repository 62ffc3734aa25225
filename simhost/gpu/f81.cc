/*
 * Emulates the f81 kernel as a consistency check of tables the host has copied to module symbols.
 * The body copies each table out of device memory, then checks the pool with its offsets and
 * page-address tables, the queue entries, and last the BAR1 table. Contradictions within the
 * tables go to trap, while ranges the device cannot access raise a DeviceFault through reach. The
 * order matters: counts and ids are checked before they serve as sizes or indexes.
 */
#include "simhost/gpu/f81.h"

#include <fmt/format.h>

#include <cstring>
#include <set>
#include <vector>

#include "simhost/gpu/gpu_queue_module.h"
#include "simhost/gpu/kernel_context.h"

namespace simhost::gpu {
namespace {

// The emulator's own reading of the pool description (4264 bytes).
struct PoolView {
  // Keeps a reference, so the vector has to outlive the view.
  explicit PoolView(const std::vector<unsigned char>& b) : bytes(b) {}
  // memcpy reads the value without any demand on alignment. The offset is not checked, so callers
  // must stay inside the pool bytes.
  std::uint32_t u32(size_t off) const {
    std::uint32_t v;
    std::memcpy(&v, bytes.data() + off, 4);
    return v;
  }
  std::uint64_t u64(size_t off) const {
    std::uint64_t v;
    std::memcpy(&v, bytes.data() + off, 8);
    return v;
  }
  std::uint32_t count() const { return u32(0); }
  std::uint32_t page_count_a() const { return u32(4); }
  std::uint32_t page_count_b() const { return u32(8); }
  std::uint32_t kern_pages() const { return u32(12); }
  std::uint32_t gpu_pages() const { return u32(16); }
  unsigned node_id(unsigned i) const { return bytes[36 + i]; }
  // Indexed by node id, not by position in the id list. The 128 entries fill bytes 168 to 1191,
  // directly before the GPU addresses.
  std::uint64_t kern_phys(unsigned j) const { return u64(168 + 8 * j); }
  std::uint64_t gpu_phys(unsigned j) const { return u64(1192 + 8 * j); }
  const std::vector<unsigned char>& bytes;
};

constexpr unsigned kMaxNodes = 128;
constexpr unsigned kDriveEntries = 2080;  // 32 instances x 65 queues, then 4 groups x 128
// 2080 drive entries plus 4 x 128 group entries. At 128 bytes each the table takes 331776 bytes.
constexpr unsigned kEntries = 2592;

// The device touches [addr, addr + n): a range it cannot reach is an illegal address.
void reach(const KernelContext& k, std::uint64_t addr, std::uint64_t n, bool write,
           const std::string& what) {
  // An empty range passes whatever its address, so a table of size 0 may have address 0.
  if (n == 0) return;
  if (!k.accessible(addr, n, write)) {
    throw DeviceFault(zolva::gpu::cudaErrorIllegalAddress,
                      fmt::format("f81: {} at {:#x}+{} is not reachable", what, addr, n));
  }
}

void check_pool(const KernelContext& k, const PoolView& pool, const std::vector<std::int64_t>& offs,
                const std::vector<std::uint64_t>& ktbl, const std::vector<std::uint64_t>& gtbl) {
  // Bounds the loop over node_id, which would otherwise read past the id list.
  if (pool.count() > kMaxNodes) k.trap(fmt::format("f81: dma_pool has {} nodes", pool.count()));
  // The page counts are unsigned: without this check 4 - 5 would wrap to a huge table size.
  if (pool.kern_pages() < pool.page_count_a() || pool.gpu_pages() < pool.page_count_b()) {
    k.trap("f81: dma_pool page counts give a negative page-address table size");
  }
  // Widened to 64 bits before the multiplication so that it cannot overflow. 4 pages less a count
  // of 1 give 3 x 4096 = 12288 bytes.
  const std::uint64_t kern_tbl = std::uint64_t{pool.kern_pages() - pool.page_count_a()} * 4096;
  const std::uint64_t gpu_tbl = std::uint64_t{pool.gpu_pages() - pool.page_count_b()} * 4096;
  std::set<unsigned> present;
  for (unsigned i = 0; i < pool.count(); ++i) {
    const unsigned j = pool.node_id(i);
    // An id is one byte and can reach 255, beyond the 128 table slots. The insertion fails for an
    // id seen before, which catches duplicates.
    if (j >= kMaxNodes || !present.insert(j).second) {
      k.trap(fmt::format("f81: dma_pool node {} has id {} (below 128, once each)", i, j));
    }
  }
  for (unsigned j = 0; j < kMaxNodes; ++j) {
    // Four rows of 128 offsets, with -1 for unset; 0 counts as a real offset. Rows 0 and 2 are
    // used below to reach the kernel and GPU pages, while rows 1 and 3 are just tested for being
    // set.
    const std::int64_t o[4] = {offs[j], offs[128 + j], offs[256 + j], offs[384 + j]};
    if (!present.count(j)) {
      if (o[0] != -1 || o[1] != -1 || o[2] != -1 || o[3] != -1 || ktbl[j] || gtbl[j]) {
        k.trap(fmt::format("f81: tables name pool node {}, which dma_pool does not list", j));
      }
      continue;
    }
    if (o[0] == -1 || o[1] == -1 || o[2] == -1 || o[3] == -1) {
      k.trap(fmt::format("f81: addr_offs has no mapping for pool node {}", j));
    }
    // A negative offset works through unsigned wrap-around: physical 0x300000000 plus offset
    // -0x2FFFFF000 gives 0x1000.
    reach(k, pool.kern_phys(j) + static_cast<std::uint64_t>(o[0]),
          std::uint64_t{pool.kern_pages()} * 4096, true, fmt::format("kernel pool node {}", j));
    reach(k, pool.gpu_phys(j) + static_cast<std::uint64_t>(o[2]),
          std::uint64_t{pool.gpu_pages()} * 4096, true, fmt::format("GPU pool node {}", j));
    // A missing table is an error only if it should hold something. Testing it here reports the
    // table by name, before reach would call it an illegal address.
    if (kern_tbl && !ktbl[j]) k.trap(fmt::format("f81: kern_paddr_tbls[{}] is 0", j));
    if (gpu_tbl && !gtbl[j]) k.trap(fmt::format("f81: gpu_paddr_tbls[{}] is 0", j));
    reach(k, ktbl[j], kern_tbl, false, fmt::format("page-address table of kernel pool node {}", j));
    reach(k, gtbl[j], gpu_tbl, false, fmt::format("page-address table of GPU pool node {}", j));
  }
}

void check_qps(const KernelContext& k, const std::vector<unsigned char>& qps) {
  for (unsigned n = 0; n < kEntries; ++n) {
    const unsigned char* e = qps.data() + 128 * n;
    bool unset = true;
    // One byte other than 0xFF is enough to make the entry count as in use, and then it must be
    // complete.
    for (unsigned b = 0; b < 128 && unset; ++b) unset = e[b] == 0xFF;
    if (unset) continue;
    auto u64 = [&](size_t off) {
      std::uint64_t v;
      std::memcpy(&v, e + off, 8);
      return v;
    };
    std::uint16_t qid;
    std::memcpy(&qid, e + 96, 2);
    const bool drive = n < kDriveEntries;
    // Queue ids start at 1 in each group of slots: entries 0 and 64 want 1 and 65, entry 65 wants
    // 1 again; 2080 wants 1, 2207 wants 128 and 2208 wants 1.
    const unsigned want = drive ? n % 65 + 1 : (n - kDriveEntries) % 128 + 1;
    if (e[99] != 1 || qid != want) {
      k.trap(
          fmt::format("f81: nvme_qps entry {} is neither unset nor set up for queue {}", n, want));
    }
    const std::string what = fmt::format("nvme_qps entry {}", n);
    reach(k, u64(64), drive ? 32768 : 65536, true, what + " submission queue");
    reach(k, u64(80), drive ? 8192 : 16384, true, what + " completion queue");
    reach(k, u64(8), 4, true, what + " submission doorbell");
    reach(k, u64(40), 4, true, what + " completion doorbell");
  }
}

void f81_body(KernelContext& k) {
  std::vector<unsigned char> pool_bytes(sym::kDmaPool);
  k.read(k.symbol("dma_pool"), pool_bytes.data(), pool_bytes.size());
  // The element counts must match the symbol sizes used by the reads: 512 x 8 = 4096 bytes here
  // and 128 x 8 = 1024 for each address table.
  std::vector<std::int64_t> offs(512);
  k.read(k.symbol("addr_offs"), offs.data(), sym::kAddrOffs);
  std::vector<std::uint64_t> ktbl(128), gtbl(128);
  k.read(k.symbol("kern_paddr_tbls"), ktbl.data(), sym::kPaddrTbls);
  k.read(k.symbol("gpu_paddr_tbls"), gtbl.data(), sym::kPaddrTbls);
  check_pool(k, PoolView(pool_bytes), offs, ktbl, gtbl);

  std::vector<unsigned char> qps(sym::kNvmeQps);
  k.read(k.symbol("nvme_qps"), qps.data(), qps.size());
  check_qps(k, qps);

  const auto pages = k.load<std::uint64_t>(k.symbol("bar1_page_nr"));
  const auto table = k.load<std::uint64_t>(k.symbol("bar1_paddr_tbl"));
  if (pages == 0 && table != 0) k.trap("f81: bar1_paddr_tbl set without BAR1 pages");
  // Keeps pages * 8 from wrapping: 2^61 pages would give a size of 0, which reach accepts as an
  // empty range.
  if (pages > (1ull << 32)) k.trap(fmt::format("f81: bar1_page_nr {} is not a page count", pages));
  if (pages) reach(k, table, pages * 8, false, "bar1_paddr_tbl");
}

}  // namespace

KernelDef f81_kernel() {
  KernelDef k;
  k.name = "f81";
  k.max_threads_per_block = 1024;
  k.body = f81_body;
  return k;
}

}  // namespace simhost::gpu
