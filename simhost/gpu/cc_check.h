// The emulated consistency check of a drive group, one of the background operations of the
// primary grid (queue_kernels.h).
//
// Device contract (what the service's consistency-check manager reads):
// - The check runs while the group's record in the current table has a policy in byte 5; it
//   starts at the record's resume position (offset 24) and ends at the pass end
//   (DgRecordView::end_sector), reporting its position through the report slot (IPC 2736,
//   2744, group at 2752) like every other background operation.
// - Entries are u64: bits 0..55 the unit (block of RAID1/RAID10, stripe of RAID5/RAID6),
//   bits 56..63 the kind: 1 found (not repaired), 2 fixed. They are appended to the device
//   symbol `cc_event_list` (at most 8192, count in `cc_event_nr`) and then published by
//   setting the waiting mark (IPC 2754, u16) to 1. While the mark is set the device appends
//   nothing and the check holds its position; the service takes the entries, zeroes
//   `cc_event_nr` and sets the mark back to 0.
// - Policy 2 (auto-fix) reports every planted inconsistency it passes as fixed; any other
//   policy reports the first one found and halts there until the next launch.
// - The check reaches unit u at member sector floor(u * end / units), so RAID5/RAID6 stripe s
//   lies at sector 8 s and RAID1 block b at 8 b; units past the group's range are never met.
#pragma once

#include <cstdint>

namespace simhost::gpu {

class KernelContext;
class QueueKernelControl;
struct DgRecordView;

constexpr std::uint32_t kCcMaxEvents = 8192;
constexpr std::uint64_t kCcKindFound = 1, kCcKindFixed = 2;
constexpr unsigned kCcAutoFix = 2;

struct CcGeometry {
  std::uint64_t end = 0;    // sectors of one member the pass covers
  std::uint64_t units = 0;  // blocks (RAID1, RAID10) or stripes (RAID5, RAID6); 0: no check
  // Member sector at which the check reaches unit u (u <= units; units gives end).
  std::uint64_t position_of(std::uint64_t u) const;
  // The first unit reached at or after sector p (units when none).
  std::uint64_t first_unit_at(std::uint64_t p) const;
};

// No units for RAID0, unknown modes and groups without a data member.
CcGeometry cc_geometry(const DgRecordView& r);

struct CcCheck {
  int group = -1;
  unsigned policy = 0;
  CcGeometry geo;
  std::uint64_t pos = 0;
  bool halted = false;  // stopped on a found inconsistency: held until the next launch
};

// One step of the check: publishes what the stretch it advances over holds and advances
// cc.pos (the caller reports it at IPC 2736 while the report shows this group). `ipc` is the
// IPC page's device address.
void step_cc_check(const KernelContext& k, QueueKernelControl& c, std::uint64_t ipc, CcCheck& cc);

}  // namespace simhost::gpu
