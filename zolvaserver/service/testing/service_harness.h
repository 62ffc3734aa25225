// Test harness of the management service: a ZolvaService on a temporary simulated machine with
// an emulated GPU (whose persistent kernels the test drives through `kernels`), served by a
// real gRPC server on a loopback port, and a client stub for it.
//
//   zolva::testing::ServiceHarness h;                  // 2 NVMe controllers, not initialised
//   ASSERT_EQ(h.service->Initialize(), 0);
//   zvapi::PingReply r; grpc::ClientContext c; h.stub->Ping(&c, req, &r);
//
// One harness at a time per process (the machine is selected through ZOLVA_SIMHOST and the
// service's singletons are process-wide); the harness resets the process-wide configuration,
// event store and consistency-check manager at both ends.
#pragma once

#include <grpcpp/grpcpp.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "simhost/gpu/emulator.h"
#include "simhost/gpu/queue_kernels.h"
#include "simhost/machine/temp_machine.h"
#include "zolvaapi.grpc.pb.h"
#include "zolvaserver/common/log_tap.h"
#include "zolvaserver/service/zolva_service.h"

namespace zolva::testing {

// Short service delays for a test's lifetime (no settle pause after the initialisation, the
// given worker period); every knob is restored afterwards, also those the test changed.
class ShortServiceKnobs {
 public:
  explicit ShortServiceKnobs(std::chrono::milliseconds worker_period) : saved_(service_knobs()) {
    service_knobs().init_settle = std::chrono::milliseconds(0);
    service_knobs().worker_period = worker_period;
  }
  ~ShortServiceKnobs() { service_knobs() = saved_; }
  ShortServiceKnobs(const ShortServiceKnobs&) = delete;
  ShortServiceKnobs& operator=(const ShortServiceKnobs&) = delete;

 private:
  ServiceKnobs saved_;
};

// Polls pred every 10 ms until it holds or limit has passed; its last answer.
template <class Pred>
bool wait_for(Pred pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// Holds the worker thread as it leaves its loop until release() (or destruction): a Shutdown
// that got there is joining the worker with service_mutex released. Make it before Initialize
// and let it go only after the worker has been joined.
class WorkerExitHold {
 public:
  WorkerExitHold() {
    service_knobs().on_worker_exit = [this] {
      std::unique_lock<std::mutex> lock(mutex_);
      reached_ = true;
      cv_.notify_all();
      cv_.wait(lock, [this] { return released_; });
    };
  }
  ~WorkerExitHold() {
    release();
    service_knobs().on_worker_exit = nullptr;
  }
  WorkerExitHold(const WorkerExitHold&) = delete;
  WorkerExitHold& operator=(const WorkerExitHold&) = delete;
  // Whether the worker got there within `limit`.
  bool wait_reached(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, limit, [this] { return reached_; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool reached_ = false;   // mutex_
  bool released_ = false;  // mutex_
};

// While alive, every line of the default logger (debug and up) is kept, "<level> <text>".
class LogWatch {
 public:
  LogWatch() = default;
  LogWatch(const LogWatch&) = delete;
  LogWatch& operator=(const LogWatch&) = delete;
  std::vector<std::string> lines() const;
  bool contains(const std::string& text) const;
  size_t count(const std::string& text) const;
  // Index of the first line containing `text`, -1 when none.
  long index_of(const std::string& text) const;

 private:
  LogTap tap_{spdlog::level::debug};
};

struct ServiceHarnessOptions {
  uint32_t nvme_count = 2;
  uint64_t nvme_size = 256ull << 20;
  uint32_t scsi_count = 0;
  nlohmann::json host_json = nlohmann::json::object();  // laid over the default host.json
  simhost::gpu::GpuConfig gpu;                          // one small TCC device by default
  // Written as conf\zolva.conf before the service is made (nothing when unset).
  std::optional<zvapi::ZolvaConfig> stored;
  // Written as conf\zolvaserver.conf (e.g. "[global]\ntcc = false\n"); nothing when empty.
  std::string settings;
};

class ServiceHarness {
 public:
  explicit ServiceHarness(ServiceHarnessOptions options = {});
  ~ServiceHarness();  // Shutdown, then the server, the service, the GPU, the machine
  ServiceHarness(const ServiceHarness&) = delete;
  ServiceHarness& operator=(const ServiceHarness&) = delete;

  const std::string& root() const { return machine->root(); }
  // Linux path of a Windows path inside the machine.
  std::string native(const std::string& windows_path) const;
  std::string nvme_nqn(unsigned index) const;
  // Stored configuration of a drive on NVMe controller `index`, as the service saves it.
  zvapi::PhysicalDriveConfig nvme_config(int32_t pd_id, unsigned index) const;
  // SCSI disk `index` of the machine ("scsi:scsi<index>"): its interface path and the WWID the
  // SCSI drive kind is named by.
  std::string scsi_path(unsigned index) const;
  std::string scsi_wwid(unsigned index) const;

  std::unique_ptr<simhost::TempMachine> machine;
  std::shared_ptr<simhost::gpu::QueueKernelControl> kernels;
  std::unique_ptr<simhost::gpu::Emulator> emulator;
  std::shared_ptr<ZolvaHandle> kernel;
  std::shared_ptr<ZolvaConfig> config;
  std::shared_ptr<ResourceUpdateNotifier> notifier;
  std::shared_ptr<ZolvaService> service;
  std::unique_ptr<grpc::Server> server;
  int port = 0;
  std::unique_ptr<zvapi::ZolvaAPI::Stub> stub;
};

// A client context with a deadline of `seconds`: long, so that a loaded machine does not turn
// a slow answer into a failure (no test measures speed by it).
std::unique_ptr<grpc::ClientContext> client_context(int seconds = 60);

}  // namespace zolva::testing
