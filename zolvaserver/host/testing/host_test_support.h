#pragma once

// Test helpers of the service host: a recording service body and a log capture.

#include <spdlog/spdlog.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "zolvaserver/common/log_tap.h"
#include "zolvaserver/host/service_body.h"

namespace zolva {

// Captures the default logger's messages ("level message" per line) for the test's life,
// through the one tap that stays safe while other threads log (no swap of the default logger).
using LogCapture = ::zolva::testing::CapturedLog;

// Records every call; prepare_shutdown refuses while `busy` is set.
class FakeBody : public ServiceBody {
 public:
  std::atomic<bool> busy{false};
  std::atomic<int> shutdowns{0};
  std::atomic<int> checks{0};
  std::mutex mutex;
  std::vector<std::string> calls;  // device-event handler calls, in order
  int identify_result = 0;

  int32_t run() override { return 0; }
  bool prepare_shutdown() override {
    ++checks;
    return !busy;
  }
  void shutdown_server() override {
    std::lock_guard<std::mutex> lock(mutex);
    ++shutdowns;
    cv.notify_all();
  }
  void handle_pd_error(uint32_t code, const std::string& nqn) override {
    record("pd_error " + std::to_string(code) + " " + nqn);
  }
  void handle_disk_removed(const std::string& path) override { record("removed " + path); }
  void handle_nvme_subsys_added(const std::string& id) override { record("subsys " + id); }
  void handle_disk_added(const std::string& path) override { record("added " + path); }
  ErrnoResult identify_disk(const std::string& path, std::string& identity) override {
    identity = "id-of-" + path;
    return identify_result;
  }

  // Waits (bounded) until shutdown_server has been called `n` times.
  bool wait_shutdowns(int n) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return shutdowns >= n; });
  }
  std::vector<std::string> recorded() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }

 protected:
  void record(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(call);
  }
  std::condition_variable cv;
};

}  // namespace zolva
