#pragma once

// Test helpers of the service host: a recording service body and a log capture.

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "zolvaserver/host/service_body.h"

namespace zolva {

// Captures the default logger's messages ("level message" per line) for the test's life.
class LogCapture {
 public:
  LogCapture() : previous_(spdlog::default_logger()) {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_);
    sink->set_pattern("%l %v");
    auto logger = std::make_shared<spdlog::logger>("capture", sink);
    logger->set_level(spdlog::level::debug);
    spdlog::set_default_logger(logger);
  }
  ~LogCapture() { spdlog::set_default_logger(previous_); }
  std::string text() const { return stream_.str(); }

 private:
  std::ostringstream stream_;
  std::shared_ptr<spdlog::logger> previous_;
};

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
  int identify_disk(const std::string& path, std::string& identity) override {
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
