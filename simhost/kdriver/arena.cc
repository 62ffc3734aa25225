#include "simhost/kdriver/arena.h"

#include <sys/mman.h>

#include <cstring>
#include <new>

namespace simhost::kdriver {
namespace {

constexpr uint64_t kPage = 4096;

// Sizes of the preallocated areas, in table order.
struct Area {
  uint32_t count;
  uint64_t bytes;
};
constexpr Area kAreas[] = {
    {1, 4096},      // IPC page
    {512, 65536},   // drive-group submission queues
    {512, 16384},   // drive-group completion queues
    {2080, 32768},  // drive submission queues
    {2080, 8192},   // drive completion queues
    {32, 4096},     // forwarded doorbell pages of drive instances
    {4, 4096},      // doorbell pages of drive groups
};

void put64(std::vector<uint8_t>& b, size_t at, uint64_t v) {
  std::memcpy(&b[at], &v, 8);
}
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  std::memcpy(&b[at], &v, 4);
}

}  // namespace

Arena::Arena(const DriverConfig& c) {
  uint64_t total = kMaxControllers * kRegisterWindow;
  for (const Area& a : kAreas) total += a.count * a.bytes;
  const uint64_t kernel_node = uint64_t{c.kernel_pool_pages} * kPage;
  const uint64_t gpu_node = uint64_t{c.gpu_pool_pages} * kPage;
  total += uint64_t{c.pool_nodes} * (kernel_node + gpu_node);
  size_ = total;
  void* p = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  // The service zeroes whole queue areas at every start (10 MiB for a drive group): in huge
  // pages where the machine offers them, a fault per 2 MiB instead of one per page. Advice only.
  ::madvise(p, size_, MADV_HUGEPAGE);
  base_ = static_cast<uint8_t*>(p);
  used_ = kMaxControllers * kRegisterWindow;

  prealloc_.assign(kPreallocEntries, 0);
  size_t k = 0;
  for (const Area& a : kAreas)
    for (uint32_t i = 0; i < a.count; ++i) prealloc_[k++] = take(a.bytes);

  // Pool: node i has id i; each node's page-address table lists its pages' physical addresses.
  pool_.assign(kDmaPoolBytes, 0);
  put32(pool_, 0, c.pool_nodes);
  put32(pool_, 4, c.kernel_pool_pages - 1);  // table of (pages - a) pages: one page
  put32(pool_, 8, c.gpu_pool_pages - 1);
  put32(pool_, 12, c.kernel_pool_pages);
  put32(pool_, 16, c.gpu_pool_pages);
  for (uint32_t i = 0; i < c.pool_nodes; ++i) {
    pool_[36 + i] = static_cast<uint8_t>(i);
    const uint64_t kn = take(kernel_node), gn = take(gpu_node);
    // The page-address table fills the node's last (pages - a) pages, inside the node, where
    // the host reads it through the node's own mapping.
    const uint64_t kt = kn + uint64_t{c.kernel_pool_pages - 1} * kPage;
    const uint64_t gt = gn + uint64_t{c.gpu_pool_pages - 1} * kPage;
    put64(pool_, 168 + 8 * i, kn);
    put64(pool_, 1192 + 8 * i, gn);
    put64(pool_, 2216 + 8 * i, kt);
    put64(pool_, 3240 + 8 * i, gt);
    auto* ktab = reinterpret_cast<uint64_t*>(host(kt, kPage));
    auto* gtab = reinterpret_cast<uint64_t*>(host(gt, kPage));
    for (uint32_t j = 0; j < c.kernel_pool_pages && j < kPage / 8; ++j) ktab[j] = kn + j * kPage;
    for (uint32_t j = 0; j < c.gpu_pool_pages && j < kPage / 8; ++j) gtab[j] = gn + j * kPage;
  }
}

Arena::~Arena() {
  if (base_) ::munmap(base_, size_);
}

uint64_t Arena::take(uint64_t bytes) {
  const uint64_t at = used_;
  used_ += (bytes + kPage - 1) / kPage * kPage;
  return kPhysBase + at;
}

uint8_t* Arena::host(uint64_t physical, uint64_t length) const {
  if (physical < kPhysBase || length == 0) return nullptr;
  const uint64_t off = physical - kPhysBase;
  if (off >= size_ || length > size_ - off) return nullptr;
  return base_ + off;
}

int Arena::register_owner(uint64_t physical, uint64_t length) {
  if (physical < kPhysBase || length == 0) return -1;
  const uint64_t off = physical - kPhysBase;
  const uint64_t index = off / kRegisterWindow;
  if (index >= kMaxControllers) return -1;
  const uint64_t in = off % kRegisterWindow;
  if (length > kRegisterWindow - in) return -1;
  return static_cast<int>(index);
}

}  // namespace simhost::kdriver
