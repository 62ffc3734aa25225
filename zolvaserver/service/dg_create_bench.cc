// Benchmark of `DriveGroupCreate`: a RAID5 over 8 simulated NVMe drives, request to reply,
// through gRPC on the service test harness (emulated GPU, simulated kernel driver). Each
// iteration deletes the group again outside the timed part.
//
// Besides the wall time per call it reports where the call spends it, from the times at which
// the call's own log lines arrive (milliseconds per call, averaged):
//   lookup       request sent -> "Create DG disk[0] ..."   (gRPC, lock, readiness, look-ups)
//   gpt          -> first "Binding PD..."                    (partition areas cleared, 8 jobs;
//                                                             the members' doorbells mapped)
//   start        -> "DG{}: Start DG{} end ..."               (bind, build, trim, driver create)
//   save         -> last "PD{}: metadata updated successfully" of the call's save (file and 8
//                   copies, each flushed)
//   notify       -> "kick gpu thread Start: restart"         (notify, event record)
//   kick_wait    -> "gpu thread: version ..."                (the GPU thread stops the kernels)
//   kick_save    -> last "... metadata updated successfully" (a save inside the kick: file
//                   and 8 copies again; 0 when the kick stores nothing more)
//   kick_attach  -> "gpu thread: launch gpu kernel"          (queues, drives re-attached)
//   kick_launch  -> "kick gpu thread End"                    (kernels relaunched, VDs, caches)
//   reply        -> reply received
// Run from a build without sanitizers: bin/zolva_dg_create_bench.
#include <benchmark/benchmark.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zolvaserver/service/testing/service_harness.h"
#include "zolvaserver/service/zolva_service.h"

namespace zolva {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

enum Mark {
  kSent,
  kLookup,
  kGpt,
  kStart,
  kSave,
  kNotify,
  kWake,
  kKickSave,
  kLaunch,
  kKick,
  kReply,
  kMarks
};
constexpr const char* kPhaseNames[] = {"lookup",      "gpt",       "start",     "save",
                                       "notify",      "kick_wait", "kick_save", "kick_attach",
                                       "kick_launch", "reply"};

// Notes the arrival time of the call's marker lines (the last arrival for the per-drive ones).
class MarkSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  void reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.fill(Clock::time_point{});
    trace_.clear();
  }
  // Every line of the last call with its arrival time (kept when `keep_trace` is set).
  std::vector<std::pair<Clock::time_point, std::string>> trace() {
    std::lock_guard<std::mutex> lock(mutex_);
    return trace_;
  }
  bool keep_trace = false;
  void set(Mark m, Clock::time_point t) {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_[m] = t;
  }
  std::array<Clock::time_point, kMarks> marks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const auto now = Clock::now();
    if (seen_[kReply] != Clock::time_point{}) return;  // after the reply: another call's lines
    const std::string_view text(msg.payload.data(), msg.payload.size());
    if (keep_trace) trace_.emplace_back(now, std::string(text));
    auto starts = [&](std::string_view p) { return text.substr(0, p.size()) == p; };
    auto ends = [&](std::string_view p) {
      return text.size() >= p.size() && text.substr(text.size() - p.size()) == p;
    };
    auto unset = [&](Mark m) { return seen_[m] == Clock::time_point{}; };
    if (starts("Create DG disk[0]")) {
      if (unset(kLookup)) seen_[kLookup] = now;
    } else if (starts("Binding PD")) {
      if (unset(kGpt)) seen_[kGpt] = now;
    } else if (text.find(": Start DG") != std::string_view::npos &&
               text.find(" end (") != std::string_view::npos) {
      seen_[kStart] = now;
    } else if (ends(": metadata updated successfully")) {
      // The call's own save before the kick; the GPU thread's save inside the kick.
      if (unset(kNotify)) {
        seen_[kSave] = now;
      } else if (!unset(kWake) && unset(kLaunch)) {
        seen_[kKickSave] = now;
      }
    } else if (starts("kick gpu thread Start")) {
      seen_[kNotify] = now;
    } else if (starts("gpu thread: version ") && !unset(kNotify)) {
      if (unset(kWake)) seen_[kWake] = now;
    } else if (text == "gpu thread: launch gpu kernel" && !unset(kNotify)) {
      seen_[kLaunch] = now;
    } else if (text == "kick gpu thread End") {
      seen_[kKick] = now;
    }
  }
  void flush_() override {}

 private:
  std::array<Clock::time_point, kMarks> seen_{};
  std::vector<std::pair<Clock::time_point, std::string>> trace_;
};

grpc::Status create_pds(testing::ServiceHarness& h, unsigned n) {
  zvapi::PhysicalDriveCreateRequest req;
  for (unsigned i = 0; i < n; ++i) req.add_nvme_devs(h.nvme_nqn(i));
  zvapi::PhysicalDriveCreateReply reply;
  grpc::Status s = h.stub->PhysicalDriveCreate(testing::client_context(120).get(), req, &reply);
  for (const auto& r : reply.pds()) {
    if (r.code() != 0) return grpc::Status(grpc::StatusCode::INTERNAL, r.error_message());
  }
  return s;
}

// The service of the whole run; shut down by main before the process's statics go.
std::unique_ptr<testing::ServiceHarness> harness;
std::string setup_error;

void BM_DriveGroupCreateRaid5Of8Nvme(benchmark::State& state) {
  // One started service with its 8 drives for the whole process (one harness per process):
  // repetitions reuse it.
  if (!harness && setup_error.empty()) {
    service_knobs().init_settle = 0ms;
    testing::ServiceHarnessOptions o;
    o.nvme_count = 8;
    harness = std::make_unique<testing::ServiceHarness>(o);
    if (harness->service->Initialize() != 0) {
      setup_error = "service did not start";
    } else if (grpc::Status s = create_pds(*harness, 8); !s.ok()) {
      setup_error = "drives not created: " + s.error_message();
    }
  }
  if (!setup_error.empty()) {
    state.SkipWithError(setup_error.c_str());
    return;
  }
  testing::ServiceHarness* h = harness.get();
  auto sink = std::make_shared<MarkSink>();
  auto logger = std::make_shared<spdlog::logger>("bench", sink);
  logger->set_level(spdlog::level::debug);
  // ZOLVA_BENCH_TRACE=1: print the lines of the last call with their times (ms after the
  // request was sent).
  sink->keep_trace = std::getenv("ZOLVA_BENCH_TRACE") != nullptr;
  std::vector<std::pair<Clock::time_point, std::string>> last_trace;
  Clock::time_point last_sent;
  auto previous = spdlog::default_logger();
  spdlog::set_default_logger(logger);

  std::array<double, kMarks - 1> phase_ms{};
  int64_t calls = 0;
  for (auto _ : state) {
    zvapi::DriveGroupCreateRequest req;
    req.set_mode(zvapi::DGM_RAID5);
    for (uint32_t id = 0; id < 8; ++id) req.add_pd_ids(id);
    zvapi::DriveGroupCreateReply reply;
    auto context = testing::client_context(300);
    sink->reset();
    sink->set(kSent, Clock::now());
    grpc::Status s = h->stub->DriveGroupCreate(context.get(), req, &reply);
    sink->set(kReply, Clock::now());
    if (!s.ok()) {
      state.SkipWithError(("DriveGroupCreate: " + s.error_message()).c_str());
      break;
    }
    state.PauseTiming();
    auto m = sink->marks();
    // A kick that stores nothing has no save of its own: that phase takes no time.
    if (m[kKickSave] == Clock::time_point{}) m[kKickSave] = m[kWake];
    if (sink->keep_trace) {
      last_trace = sink->trace();
      last_sent = m[kSent];
    }
    bool complete = true;
    for (const auto& t : m) complete = complete && t != Clock::time_point{};
    if (complete) {
      for (int p = 0; p + 1 < kMarks; ++p)
        phase_ms[p] += std::chrono::duration<double, std::milli>(m[p + 1] - m[p]).count();
      ++calls;
    }
    zvapi::DriveGroupDeleteRequest del;
    del.add_dg_ids(static_cast<uint32_t>(reply.dg_id()));
    zvapi::DriveGroupDeleteReply deleted;
    grpc::Status d = h->stub->DriveGroupDelete(testing::client_context(300).get(), del, &deleted);
    if (!d.ok() || deleted.failed_dgs_size() != 0) {
      state.SkipWithError("DriveGroupDelete failed");
      state.ResumeTiming();
      break;
    }
    state.ResumeTiming();
  }
  spdlog::set_default_logger(previous);
  for (const auto& [t, text] : last_trace) {
    std::printf("%9.3f %s\n", std::chrono::duration<double, std::milli>(t - last_sent).count(),
                text.c_str());
  }
  if (calls > 0) {
    for (int p = 0; p + 1 < kMarks; ++p)
      state.counters[std::string(kPhaseNames[p]) + "_ms"] =
          phase_ms[p] / static_cast<double>(calls);
  }
  state.counters["timed_calls"] = static_cast<double>(calls);
}

BENCHMARK(BM_DriveGroupCreateRaid5Of8Nvme)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
}  // namespace zolva

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  zolva::harness.reset();
  benchmark::Shutdown();
  return 0;
}
