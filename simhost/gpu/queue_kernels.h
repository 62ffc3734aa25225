// The emulated persistent kernels of the service's module and their set-up kernels:
//   f78(ipc page device address, int cpu count)  keeps the IPC page's device address; a
//       pointer the device cannot reach (a host address) is an illegal address (700);
//   f79(int queue slots, int primary blocks)    checks the block count (1..16, and equal to
//       the count the host wrote at IPC 3800): otherwise a device-side assertion (710);
//   f80()                                        resets the per-run state;
//   gpu_nvme_main(int queue slots)  primary grid: blocks x 6 warps;
//   gpu_k2(int cpu count)           secondary grid: 4 blocks x 32 warps.
// Each persistent grid is one host thread stepping its warps every `step` (default 2 ms): every
// warp clears its heartbeat slot unless stalled; the grid ends when the requested layout version
// differs from the applied one, when the device stops it, or after an assertion (message records
// written into the ring found through the printf symbols, the assertion word set).
// Background work, one operation per group, every group's at each step, from the current
// drive-group table (the layout records as the GPU thread took them up; DgRecordView below): a
// group in INIT (7) or RESYNC (8) is synchronised from its resume position (record offset 24)
// to its end, a group with members in REBUILD (5) rebuilds them from their rebuild positions
// (IPC 2448 + 8 i). The report slot (IPC 2736 current, 2744 end, 2752 group, the rebuilding
// instances at IPC 2704 / 2756) shows one group's operation at a time and turns to the next
// group that has work every 300 ms; turning, it sets the group word to -1 first and to the new
// group last. An operation that reached its end is held there until the next launch.
// A group whose record has a consistency-check policy (byte 5) is checked from its resume
// position (cc_check.h): planted inconsistencies are published as found/fixed entries in
// `cc_event_list` under the waiting mark (IPC 2754).
// DMA error counts and failed (3) / missing (6) drive states are written to the IPC page on
// request. The control object is how tests (and the machine's tool) drive these events.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "simhost/gpu/module.h"

namespace simhost::gpu {

// IPC page word (byte offset) that the running sync, rebuild or check advances: its position.
inline constexpr std::uint64_t kOpCur = 2736;

class QueueKernelControl {
 public:
  std::chrono::milliseconds step{2};
  // Background work: sectors an initialisation, resync or rebuild advances per step.
  std::atomic<std::uint64_t> sectors_per_step{1u << 20};

  // A stalled warp stops clearing its heartbeat slot (grid 1 primary, 2 secondary).
  void stall_warp(int grid, unsigned block, unsigned warp, bool stalled);
  bool stalled(int grid, unsigned block, unsigned warp) const;
  // The stalled warps of a grid as {block, warp}: one look per step.
  std::set<std::pair<unsigned, unsigned>> stalled_warps(int grid) const;
  // The next step of the primary grid asserts, leaving these messages in the ring.
  void request_assert(std::vector<std::string> messages);
  void add_dma_errors(unsigned instance, std::uint32_t count);
  void fail_drive(unsigned instance);     // state 3
  void missing_drive(unsigned instance);  // state 6

  // Consistency checks: plants inconsistencies at units block .. block + count - 1 of group dg
  // (blocks of RAID1/RAID10, stripes of RAID5/RAID6). A check under the auto-fix policy reports
  // each one fixed and removes it; under any other policy it reports the first one found and
  // halts, leaving it planted for later checks.
  void add_cc_inconsistency(unsigned dg, std::uint64_t block, std::uint64_t count = 1);
  std::size_t cc_planted(unsigned dg) const;
  // Planted units u of dg with lo <= u < hi, ascending, at most max of them.
  std::vector<std::uint64_t> cc_units(unsigned dg, std::uint64_t lo, std::uint64_t hi,
                                      std::size_t max) const;
  void cc_fixed(unsigned dg, std::uint64_t unit);

  // Called by the primary grid at the start of each step, on the grid's thread (the simulated
  // machine's link to `zolva-simhost gpu ...`, machine_gpu_events.h). Set before launching.
  void set_poll(std::function<void(QueueKernelControl&)> fn);
  void poll();

  // What the kernels saw (tests).
  std::uint64_t ipc_device() const { return ipc_device_.load(); }
  int cpu_count() const { return cpu_count_.load(); }
  int queue_slots() const { return queue_slots_.load(); }
  unsigned primary_blocks() const { return primary_blocks_.load(); }
  std::uint64_t launches() const { return launches_.load(); }  // persistent grids started
  std::vector<std::string> launch_log() const;                 // kernel names in launch order

  // Used by the kernels.
  struct Pending {
    std::vector<std::string> assert_messages;
    bool assert_requested = false;
    std::vector<std::pair<unsigned, std::uint32_t>> dma_errors;
    std::vector<std::pair<unsigned, std::uint32_t>> drive_states;
  };
  Pending take_pending();
  void note_launch(const std::string& name);
  std::atomic<std::uint64_t> ipc_device_{0};
  std::atomic<int> cpu_count_{0};
  std::atomic<int> queue_slots_{0};
  std::atomic<unsigned> primary_blocks_{0};
  std::atomic<std::uint64_t> launches_{0};

 private:
  mutable std::mutex mu_;
  std::set<std::tuple<int, unsigned, unsigned>> stalled_;
  std::map<unsigned, std::set<std::uint64_t>> cc_planted_;
  // Shared, not copied, at each step.
  std::shared_ptr<const std::function<void(QueueKernelControl&)>> poll_;
  Pending pending_;
  std::vector<std::string> launch_log_;
};

// The emulator's reading of one 288-byte drive-group record (mode u16 at 0, state u16 at 2,
// members u8 at 4, consistency-check policy u8 at 5, zero-init u8 at 7, size in 4096-byte
// blocks u64 at 16, resume position in sectors u64 at 24, member i at 32 + 8 i: instance u8,
// state u8).
struct DgRecordView {
  static constexpr std::size_t kBytes = 288;
  unsigned char b[kBytes];
  std::uint16_t mode() const { return static_cast<std::uint16_t>(b[0] | b[1] << 8); }
  std::uint16_t state() const { return static_cast<std::uint16_t>(b[2] | b[3] << 8); }
  unsigned members() const { return b[4]; }
  unsigned cc_policy() const { return b[5]; }
  bool zero_init() const { return b[7] != 0; }
  std::uint64_t u64(std::size_t off) const {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | b[off + i];
    return v;
  }
  std::uint64_t size_blocks() const { return u64(16); }
  std::uint64_t resume_sector() const { return u64(24); }
  unsigned member_instance(unsigned i) const { return b[32 + 8 * i]; }
  unsigned member_state(unsigned i) const { return b[33 + 8 * i]; }
  // End of a pass in sectors of one member, by mode (n members, B blocks): RAID0 B/n x 8,
  // RAID1 B x 8, RAID10 2B/n x 4 (x 8 with zero-init), RAID5 B/(n-1) x 8, RAID6 B/(n-2) x 8;
  // an unknown mode or a member count leaving no data member: B x 8.
  std::uint64_t end_sector() const {
    const std::uint64_t n = members(), blocks = size_blocks();
    switch (mode()) {
      case 1:
        return n ? blocks / n * 8 : blocks * 8;
      case 3:
        return n ? 2 * blocks / n * (zero_init() ? 8 : 4) : blocks * 8;
      case 4:
        return n > 1 ? blocks / (n - 1) * 8 : blocks * 8;
      case 5:
        return n > 2 ? blocks / (n - 2) * 8 : blocks * 8;
      default:
        return blocks * 8;
    }
  }
};

// Adds f78, f79, f80, gpu_nvme_main and gpu_k2 to `m`, driven by `control`.
void add_queue_kernels(Module& m, std::shared_ptr<QueueKernelControl> control);

// Writes one message record (magic, format offset, ids, the text as the format with no
// arguments) at the device's write position and advances it, as device code does.
class KernelContext;
void device_print(const KernelContext& k, const std::string& text, unsigned block, unsigned thread);

}  // namespace simhost::gpu
