#pragma once

// The server body: the start-up sequence RunServer (every step registers its undo action on
// one ShutdownCleaner, run newest first on every way out), BindConfiguredDrives, and the
// ServiceBody that the service control and the device notifications reach it through.

#include <cstdint>
#include <string>

#include "zolvaserver/host/service_body.h"

namespace zolva {

// Result of RunServer when the API server cannot listen (a port outside 1..65535, a port in
// use, no listening socket) and the Win32 exit code reported with it.
inline constexpr int32_t kApiServerFailed = -98;
inline constexpr uint32_t kApiServerFailedExitCode = 1227;  // ERROR_ADDRESS_ALREADY_ASSOCIATED
// Result of RunServer when another service runs on this machine (its instance mutex exists);
// reported with ERROR_SERVICE_ALREADY_RUNNING.
inline constexpr int32_t kAnotherInstanceRunning = -16;  // EBUSY

// Brings the server up, serves until told to stop, takes it down and reports SERVICE_STOPPED.
// Takes the machine-wide instance mutex "Global\\ZolvaServer" first and holds it to the end.
// 0 after a normal stop; kAnotherInstanceRunning when another service holds the mutex; -19 no
// kernel interface, -9 no configuration, -22 the device notifications could not be registered,
// kApiServerFailed the API server could not listen.
int32_t RunServer();

// Binds the NVMe drives of the stored configuration to the product's driver.
void BindConfiguredDrives();

// The ServiceBody of zolva_server over the running management service and API server.
class ZolvaServerBody final : public ServiceBody {
 public:
  int32_t run() override;
  bool prepare_shutdown() override;
  // Ends the open change streams first, then shuts the API server down.
  void shutdown_server() override;
  void handle_pd_error(uint32_t event_code, const std::string& nqn) override;
  void handle_disk_removed(const std::string& device_path) override;
  void handle_nvme_subsys_added(const std::string& identity) override;
  void handle_disk_added(const std::string& device_path) override;
  ErrnoResult identify_disk(const std::string& device_path, std::string& identity) override;
};

}  // namespace zolva
