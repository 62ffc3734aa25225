// A test program: the service control of zolva_server around a stand-in server body, so
// tests can drive the real dispatcher with signals and a notify socket.
//
//   zolva_host_dispatch_probe EXIT_CODE [refuse-first-stop | linger]
//
// The body reports RUNNING, waits until the stop path shuts its "server" down, then
// reports STOPPED with EXIT_CODE. The process exits with what RunServiceDispatcher returns;
// with "linger" the body also takes 2 s to shut down before it reports STOPPED (so the stop
// path's own STOP_PENDING report is what the manager answers the stop with, not a STOPPED that
// overtook it), and the process stays 5 s after the dispatcher returned (a service manager
// that forgets a service's last report when its process ends can still be asked for it).

#include <spdlog/spdlog.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "scm/dispatcher.h"
#include "zolvaserver/host/host_state.h"
#include "zolvaserver/host/service_body.h"
#include "zolvaserver/host/service_control.h"

namespace {

class ProbeBody : public zolva::ServiceBody {
 public:
  ProbeBody(w32::DWORD exit_code, bool refuse_first, bool slow_stop)
      : exit_code_(exit_code), refuse_(refuse_first), slow_stop_(slow_stop) {}

  int32_t run() override {
    zolva::SetServiceState(w32::SERVICE_RUNNING, 0, 0);
    std::unique_lock<std::mutex> lock(mutex_);
    stopped_.wait(lock, [this] { return down_; });
    if (slow_stop_) std::this_thread::sleep_for(std::chrono::seconds(2));
    zolva::SetServiceState(w32::SERVICE_STOPPED, exit_code_, 0);
    return 0;
  }
  bool prepare_shutdown() override {
    if (!refuse_) return true;
    refuse_ = false;
    spdlog::warn("probe: stop refused once");
    return false;
  }
  void shutdown_server() override {
    std::lock_guard<std::mutex> lock(mutex_);
    down_ = true;
    stopped_.notify_all();
  }
  void handle_pd_error(uint32_t, const std::string&) override {}
  void handle_disk_removed(const std::string&) override {}
  void handle_nvme_subsys_added(const std::string&) override {}
  void handle_disk_added(const std::string&) override {}
  zolva::ErrnoResult identify_disk(const std::string&, std::string&) override { return -1; }

 private:
  w32::DWORD exit_code_;
  bool refuse_;
  const bool slow_stop_;
  std::mutex mutex_;
  std::condition_variable stopped_;
  bool down_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  simhost::block_control_signals();  // before any thread exists
  spdlog::set_level(spdlog::level::debug);
  spdlog::flush_on(spdlog::level::debug);
  const w32::DWORD exit_code = argc > 1 ? static_cast<w32::DWORD>(std::atoi(argv[1])) : 0;
  const bool refuse = argc > 2 && std::strcmp(argv[2], "refuse-first-stop") == 0;
  const bool linger = argc > 2 && std::strcmp(argv[2], "linger") == 0;
  ProbeBody body(exit_code, refuse, linger);
  zolva::set_service_body(&body);
  const int status = zolva::RunServiceDispatcher();
  zolva::set_service_body(nullptr);
  if (linger) std::this_thread::sleep_for(std::chrono::seconds(5));
  return status;
}
