/*
 * Advances the emulated consistency check of a drive group by one stretch of sectors per call and
 * publishes the inconsistencies met there. cc_geometry derives from the group's record how many
 * units the pass covers, and CcGeometry converts between units and member sectors in both
 * directions. step_cc_check uses these conversions to turn the stretch into a unit range, asks the
 * control object what is planted there, and hands entries to the service through device memory.
 */
#include "simhost/gpu/cc_check.h"

#include <algorithm>
#include <vector>

#include "simhost/gpu/kernel_context.h"
#include "simhost/gpu/queue_kernels.h"

namespace simhost::gpu {
namespace {

constexpr std::uint64_t kCcWaiting = 2754;
constexpr std::uint64_t kUnitMask = (1ull << 56) - 1;

}  // namespace

// The product is taken in 128 bits because u * end can exceed 64 bits on large groups.
std::uint64_t CcGeometry::position_of(std::uint64_t u) const {
  if (units == 0) return end;
  if (u >= units) return end;
  return static_cast<std::uint64_t>(static_cast<unsigned __int128>(u) * end / units);
}

// Rounds up, the counterpart of the rounding down in position_of. With end 800 and 100 units,
// sector 80 gives unit 10 and sector 81 gives (8100 + 799) / 800 = 11.
std::uint64_t CcGeometry::first_unit_at(std::uint64_t p) const {
  if (units == 0 || end == 0 || p >= end) return units;
  // The least u with u * end >= p * units.
  const unsigned __int128 num = static_cast<unsigned __int128>(p) * units;
  const auto u = static_cast<std::uint64_t>((num + end - 1) / end);
  return std::min(u, units);
}

CcGeometry cc_geometry(const DgRecordView& r) {
  CcGeometry g;
  g.end = r.end_sector();
  const std::uint64_t n = r.members(), blocks = r.size_blocks();
  switch (r.mode()) {
    case 2:  // RAID1
    case 3:  // RAID10
      g.units = blocks;
      break;
    case 4:  // RAID5
      // One member's worth of blocks holds parity, so 300 blocks on 4 members make 100 stripes.
      // The guard keeps the divisor from becoming zero.
      g.units = n > 1 ? blocks / (n - 1) : 0;
      break;
    case 5:  // RAID6
      g.units = n > 2 ? blocks / (n - 2) : 0;
      break;
    default:
      g.units = 0;
  }
  if (g.end == 0) g.units = 0;
  return g;
}

void step_cc_check(const KernelContext& k, QueueKernelControl& c, std::uint64_t ipc, CcCheck& cc) {
  if (cc.halted || cc.pos >= cc.geo.end) return;
  // Entries already published wait for the service: publish nothing more, hold the position.
  if (k.load<std::uint16_t>(ipc + kCcWaiting) != 0) return;
  const std::uint64_t nr_addr = k.symbol("cc_event_nr");
  const std::uint32_t nr = k.load<std::uint32_t>(nr_addr);
  if (nr >= kCcMaxEvents) return;  // a full list the service has not cleared
  const std::uint32_t room = kCcMaxEvents - nr;

  const std::uint64_t rate = std::max<std::uint64_t>(1, c.sectors_per_step.load());
  // Limiting the step to what remains keeps next from passing the end or overflowing at a huge
  // rate.
  std::uint64_t next = cc.pos + std::min(rate, cc.geo.end - cc.pos);
  // The range [lo, hi) is half open, so a unit lying exactly on next is left to the following
  // step.
  const std::uint64_t lo = cc.geo.first_unit_at(cc.pos);
  const std::uint64_t hi = next >= cc.geo.end ? cc.geo.units : cc.geo.first_unit_at(next);
  const bool fix = cc.policy == kCcAutoFix;
  const std::vector<std::uint64_t> met =
      lo < hi ? c.cc_units(static_cast<unsigned>(cc.group), lo, hi, fix ? room : 1)
              : std::vector<std::uint64_t>{};
  if (!met.empty()) {
    std::vector<std::uint64_t> entries;
    if (fix) {
      for (std::uint64_t u : met) {
        entries.push_back(kCcKindFixed << 56 | (u & kUnitMask));
        c.cc_fixed(static_cast<unsigned>(cc.group), u);
      }
      // A full list: go on after the last unit reported once the service has taken them.
      if (met.size() == room) next = std::min(next, cc.geo.position_of(met.back() + 1));
    } else {
      entries.push_back(kCcKindFound << 56 | (met.front() & kUnitMask));
      next = cc.geo.position_of(met.front());
      cc.halted = true;
    }
    // The order matters: entries first, then the count, and the waiting mark last, because the
    // mark tells the service that both are ready to take.
    k.write(k.symbol("cc_event_list") + 8ull * nr, entries.data(), 8 * entries.size());
    k.store<std::uint32_t>(nr_addr, nr + static_cast<std::uint32_t>(entries.size()));
    k.store<std::uint16_t>(ipc + kCcWaiting, 1);
  }
  cc.pos = std::max(cc.pos, next);
}

}  // namespace simhost::gpu
