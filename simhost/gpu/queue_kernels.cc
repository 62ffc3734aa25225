#include "simhost/gpu/queue_kernels.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <tuple>
#include <vector>

#include "simhost/gpu/cc_check.h"
#include "simhost/gpu/kernel_context.h"

namespace simhost::gpu {
namespace {

// IPC page words the kernels use (byte offsets).
constexpr std::uint64_t kRequested = 2304, kApplied = 2312, kPdState = 2320;
constexpr std::uint64_t kPrimaryHb = 2760, kSecondaryHb = 3144, kPrimaryBlocks = 3800;
constexpr std::uint64_t kDmaErrors = 3804, kAssert = 3932;
constexpr std::uint64_t kIpcBytes = 4096;
constexpr std::uint64_t kRing = 65536, kRecord = 256;

std::uint64_t ipc_of(const KernelContext& k, const QueueKernelControl& c) {
  const std::uint64_t ipc = c.ipc_device();
  if (ipc == 0) k.trap(k.name() + ": launched before f78 gave the IPC page");
  return ipc;
}

constexpr std::uint64_t kRebuildPos = 2448, kRebuildList = 2704, kRebuildCount = 2756;
constexpr std::uint64_t kOpEnd = 2744, kOpDg = 2752;
constexpr unsigned kDgInit = 7, kDgResync = 8, kPdRebuild = 5;

// The background operation of one group in a run: picked at the run's first step, then
// advanced until it reaches its end, where it is held until the next launch.
struct Background {
  int group = -1;
  std::uint64_t pos = 0, end = 0;
  bool check = false;  // a consistency check (cc_check.h) rather than a sync or rebuild
  CcCheck cc;
  std::vector<std::uint8_t> rebuilding;  // instances a rebuild lists in the report
};

// The background work of a run: every group that has some progresses at each step. The report
// slot shows one group's operation at a time and turns to the next group every kReportTurn,
// a period that does not divide the service's one-second pass, so that its passes meet every
// group in turn.
constexpr auto kReportTurn = std::chrono::milliseconds(300);

struct BackgroundWork {
  bool picked = false;
  std::vector<Background> ops;  // in group order
  std::size_t reported = 0;     // the op the report slot shows
  std::chrono::steady_clock::time_point turned{};
};

// Writes op's report. Turning to another group, the group word is first set to none and set to
// the new group last, so that a reader who sees the same group word before and after its
// reading has read one group's report.
void publish_report(const KernelContext& k, std::uint64_t ipc, const Background& op, bool turn) {
  if (turn) {
    k.store<std::int16_t>(ipc + kOpDg, -1);
    std::atomic_thread_fence(std::memory_order_seq_cst);
  }
  for (std::size_t n = 0; n < op.rebuilding.size(); ++n)
    k.store<std::uint8_t>(ipc + kRebuildList + n, op.rebuilding[n]);
  if (!op.check && !op.rebuilding.empty())
    k.store<std::int32_t>(ipc + kRebuildCount, static_cast<std::int32_t>(op.rebuilding.size()));
  k.store<std::uint64_t>(ipc + kOpEnd, op.end);
  k.store<std::uint64_t>(ipc + kOpCur, op.pos);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  k.store<std::int16_t>(ipc + kOpDg, static_cast<std::int16_t>(op.group));
}

// The operation group g's current record asks for: none when it has no members or no work.
std::optional<Background> pick_background(const KernelContext& k, std::uint64_t ipc, unsigned g) {
  DgRecordView r;
  k.read(ipc + DgRecordView::kBytes * g, r.b, sizeof r.b);
  if (r.members() == 0) return std::nullopt;
  Background op;
  op.group = static_cast<int>(g);
  for (unsigned i = 0; i < r.members() && i < 32; ++i) {
    if (r.member_state(i) == kPdRebuild)
      op.rebuilding.push_back(static_cast<std::uint8_t>(r.member_instance(i) % 32));
  }
  if (r.state() == kDgInit || r.state() == kDgResync) {
    op.rebuilding.clear();
    op.pos = r.resume_sector();
    op.end = r.end_sector();
  } else if (!op.rebuilding.empty()) {
    std::uint64_t from = ~0ull;
    for (std::uint8_t inst : op.rebuilding)
      from = std::min(from, k.load<std::uint64_t>(ipc + kRebuildPos + 8 * inst));
    op.end = r.end_sector();
    op.pos = std::min(from, op.end);
  } else if (r.cc_policy() != 0 && cc_geometry(r).units != 0) {
    const CcGeometry geo = cc_geometry(r);
    op.end = geo.end;
    op.pos = std::min(r.resume_sector(), geo.end);
    op.check = true;
    op.cc = CcCheck{op.group, r.cc_policy(), geo, op.pos, false};
  } else {
    return std::nullopt;
  }
  return op;
}

void step_background(const KernelContext& k, QueueKernelControl& c, std::uint64_t ipc,
                     BackgroundWork& bg) {
  const auto now = std::chrono::steady_clock::now();
  if (!bg.picked) {
    bg.picked = true;
    for (unsigned g = 0; g < 4; ++g) {
      if (std::optional<Background> op = pick_background(k, ipc, g)) bg.ops.push_back(*op);
    }
    if (bg.ops.empty()) return;
    publish_report(k, ipc, bg.ops[0], false);
    bg.turned = now;
  }
  if (bg.ops.empty()) return;
  for (Background& op : bg.ops) {
    if (op.check) {
      step_cc_check(k, c, ipc, op.cc);
      op.pos = op.cc.pos;
    } else {
      op.pos = std::min(op.end, op.pos + c.sectors_per_step.load());
    }
  }
  if (bg.ops.size() > 1 && now - bg.turned >= kReportTurn) {
    bg.reported = (bg.reported + 1) % bg.ops.size();
    bg.turned = now;
    publish_report(k, ipc, bg.ops[bg.reported], true);
    return;
  }
  k.store<std::uint64_t>(ipc + kOpCur, bg.ops[bg.reported].pos);
}

// One persistent grid: steps until the layout version changes, the device stops it, or it
// asserts. `slot(b, w)` is the heartbeat slot offset of warp w of block b.
void run_grid(const KernelContext& k, QueueKernelControl& c, int grid, unsigned blocks,
              unsigned warps, std::uint64_t hb_base) {
  const std::uint64_t ipc = ipc_of(k, c);
  c.launches_.fetch_add(1);
  BackgroundWork bg;
  while (!k.stop_requested()) {
    if (k.load<std::uint64_t>(ipc + kRequested) != k.load<std::uint64_t>(ipc + kApplied)) return;
    // Each warp clears its heartbeat slot (slot warps * b + w) unless stalled.
    const std::set<std::pair<unsigned, unsigned>> stalled = c.stalled_warps(grid);
    k.for_each_word<std::uint32_t>(
        ipc + hb_base, std::size_t{blocks} * warps, true,
        [&](std::size_t slot, std::atomic_ref<std::uint32_t> hb) {
          if (stalled.empty() || !stalled.count({unsigned(slot / warps), unsigned(slot % warps)}))
            hb.store(0, std::memory_order_relaxed);
        });
    if (grid == 1) {
      c.poll();
      QueueKernelControl::Pending p = c.take_pending();
      for (auto [inst, n] : p.dma_errors)
        k.fetch_add<std::uint32_t>(ipc + kDmaErrors + 4 * inst, n);
      for (auto [inst, st] : p.drive_states) k.store<std::uint32_t>(ipc + kPdState + 4 * inst, st);
      step_background(k, c, ipc, bg);
      if (p.assert_requested) {
        for (const std::string& m : p.assert_messages) device_print(k, m, 0, 0);
        k.store<std::uint32_t>(ipc + kAssert, 1);
        return;
      }
    }
    if (k.load<std::uint32_t>(ipc + kAssert) != 0) return;  // the other grid asserted
    if (!k.sleep_for(c.step)) return;
  }
}

}  // namespace

void QueueKernelControl::stall_warp(int grid, unsigned block, unsigned warp, bool stalled) {
  std::lock_guard lock(mu_);
  if (stalled) {
    stalled_.insert({grid, block, warp});
  } else {
    stalled_.erase({grid, block, warp});
  }
}

bool QueueKernelControl::stalled(int grid, unsigned block, unsigned warp) const {
  std::lock_guard lock(mu_);
  return stalled_.count({grid, block, warp}) != 0;
}

std::set<std::pair<unsigned, unsigned>> QueueKernelControl::stalled_warps(int grid) const {
  std::lock_guard lock(mu_);
  std::set<std::pair<unsigned, unsigned>> out;
  for (auto it = stalled_.lower_bound({grid, 0, 0});
       it != stalled_.end() && std::get<0>(*it) == grid; ++it)
    out.insert({std::get<1>(*it), std::get<2>(*it)});
  return out;
}

void QueueKernelControl::request_assert(std::vector<std::string> messages) {
  std::lock_guard lock(mu_);
  pending_.assert_messages = std::move(messages);
  pending_.assert_requested = true;
}

void QueueKernelControl::add_dma_errors(unsigned instance, std::uint32_t count) {
  std::lock_guard lock(mu_);
  pending_.dma_errors.emplace_back(instance % 32, count);
}

void QueueKernelControl::fail_drive(unsigned instance) {
  std::lock_guard lock(mu_);
  pending_.drive_states.emplace_back(instance % 32, 3);
}

void QueueKernelControl::missing_drive(unsigned instance) {
  std::lock_guard lock(mu_);
  pending_.drive_states.emplace_back(instance % 32, 6);
}

void QueueKernelControl::add_cc_inconsistency(unsigned dg, std::uint64_t block,
                                              std::uint64_t count) {
  std::lock_guard lock(mu_);
  std::set<std::uint64_t>& s = cc_planted_[dg % 4];
  for (std::uint64_t i = 0; i < count; ++i) s.insert((block + i) & ((1ull << 56) - 1));
}

std::size_t QueueKernelControl::cc_planted(unsigned dg) const {
  std::lock_guard lock(mu_);
  auto it = cc_planted_.find(dg);
  return it == cc_planted_.end() ? 0 : it->second.size();
}

std::vector<std::uint64_t> QueueKernelControl::cc_units(unsigned dg, std::uint64_t lo,
                                                        std::uint64_t hi, std::size_t max) const {
  std::lock_guard lock(mu_);
  std::vector<std::uint64_t> out;
  auto it = cc_planted_.find(dg);
  if (it == cc_planted_.end()) return out;
  for (auto u = it->second.lower_bound(lo); u != it->second.end() && *u < hi && out.size() < max;
       ++u) {
    out.push_back(*u);
  }
  return out;
}

void QueueKernelControl::cc_fixed(unsigned dg, std::uint64_t unit) {
  std::lock_guard lock(mu_);
  auto it = cc_planted_.find(dg);
  if (it != cc_planted_.end()) it->second.erase(unit);
}

void QueueKernelControl::set_poll(std::function<void(QueueKernelControl&)> fn) {
  std::lock_guard lock(mu_);
  poll_ = fn ? std::make_shared<const std::function<void(QueueKernelControl&)>>(std::move(fn))
             : nullptr;
}

void QueueKernelControl::poll() {
  std::shared_ptr<const std::function<void(QueueKernelControl&)>> fn;
  {
    std::lock_guard lock(mu_);
    fn = poll_;
  }
  if (fn) (*fn)(*this);
}

QueueKernelControl::Pending QueueKernelControl::take_pending() {
  std::lock_guard lock(mu_);
  return std::exchange(pending_, Pending{});
}

void QueueKernelControl::note_launch(const std::string& name) {
  std::lock_guard lock(mu_);
  launch_log_.push_back(name);
}

std::vector<std::string> QueueKernelControl::launch_log() const {
  std::lock_guard lock(mu_);
  return launch_log_;
}

void device_print(const KernelContext& k, const std::string& text, unsigned block,
                  unsigned thread) {
  const std::uint64_t start = k.load<std::uint64_t>(k.symbol("globalPrintfBuffer"));
  if (start == 0) return;  // no buffer set up: the message is lost, as on a device
  const std::uint64_t pos = k.fetch_add<std::uint64_t>(k.symbol("printfBufferPtr"), kRecord);
  const std::uint64_t at = start + (pos - start) % kRing;
  unsigned char rec[kRecord] = {};
  const std::uint16_t magic = 0xC811, fmt_off = 8;  // no arguments: the format follows at once
  const std::uint16_t b = static_cast<std::uint16_t>(block), t = static_cast<std::uint16_t>(thread);
  std::memcpy(rec, &magic, 2);
  std::memcpy(rec + 2, &fmt_off, 2);
  std::memcpy(rec + 4, &b, 2);
  std::memcpy(rec + 6, &t, 2);
  // '%' would be read as a conversion: the text goes in doubled.
  std::string f;
  for (char ch : text) f += ch == '%' ? std::string("%%") : std::string(1, ch);
  std::memcpy(rec + fmt_off + 8, f.data(), std::min<std::size_t>(f.size(), kRecord - 17));
  k.write(at, rec, sizeof rec);
}

void add_queue_kernels(Module& m, std::shared_ptr<QueueKernelControl> control) {
  KernelDef f78;
  f78.name = "f78";
  f78.params = {8, 4};
  f78.body = [c = control](KernelContext& k) {
    c->note_launch("f78");
    const auto ipc = k.arg<std::uint64_t>(0);
    if (!k.accessible(ipc, kIpcBytes, true)) {
      throw DeviceFault(zolva::gpu::cudaErrorIllegalAddress,
                        fmt::format("f78: IPC page {:#x} is not device memory", ipc));
    }
    c->ipc_device_.store(ipc);
    c->cpu_count_.store(k.arg<int>(1));
  };
  m.add_kernel(std::move(f78));

  KernelDef f79;
  f79.name = "f79";
  f79.params = {4, 4};
  f79.body = [c = control](KernelContext& k) {
    c->note_launch("f79");
    const int slots = k.arg<int>(0), blocks = k.arg<int>(1);
    const std::uint64_t ipc = ipc_of(k, *c);
    if (blocks < 1 || blocks > 16 ||
        k.load<std::uint32_t>(ipc + kPrimaryBlocks) != static_cast<std::uint32_t>(blocks)) {
      k.trap(fmt::format("f79: primary block count {} does not match the IPC page", blocks));
    }
    if (slots < 1 || slots > 65) k.trap(fmt::format("f79: {} queue slots per drive", slots));
    c->queue_slots_.store(slots);
    c->primary_blocks_.store(static_cast<unsigned>(blocks));
  };
  m.add_kernel(std::move(f79));

  KernelDef f80;
  f80.name = "f80";
  f80.body = [c = control](KernelContext&) {
    c->note_launch("f80");
    c->take_pending();  // events asked for a previous run do not leak into this one
  };
  m.add_kernel(std::move(f80));

  KernelDef main;
  main.name = "gpu_nvme_main";
  main.params = {4};
  main.static_shared = 2048;
  main.max_threads_per_block = 192;
  main.persistent = true;
  main.body = [c = control](KernelContext& k) {
    c->note_launch("gpu_nvme_main");
    if (k.block().x != 192 || k.grid().x != c->primary_blocks()) {
      k.trap("gpu_nvme_main: launch shape differs from the one f79 was given");
    }
    run_grid(k, *c, 1, k.grid().x, 6, kPrimaryHb);
  };
  m.add_kernel(std::move(main));

  KernelDef k2;
  k2.name = "gpu_k2";
  k2.params = {4};
  k2.static_shared = 1024;
  k2.persistent = true;
  k2.body = [c = control](KernelContext& k) {
    c->note_launch("gpu_k2");
    if (k.block().x != 1024 || k.grid().x != 4) k.trap("gpu_k2: launch shape is not 4 x 1024");
    run_grid(k, *c, 2, 4, 32, kSecondaryHb);
  };
  m.add_kernel(std::move(k2));
}

}  // namespace simhost::gpu
