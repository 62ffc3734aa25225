#pragma once

// What the service control and the device notifications need of the server they run:
// the start-up sequence, the shutdown check, the API server's shutdown and the management
// service's device-event handlers. The server start-up installs its body once, before the
// dispatcher or console mode starts; the service control reaches the running server only
// through it.

#include <cstdint>
#include <string>

#include "zolvaserver/platform/error_domain.h"

namespace zolva {

class ServiceBody {
 public:
  virtual ~ServiceBody() = default;

  // RunServer: brings the server up, waits until it is told to stop, takes it down and
  // reports SERVICE_STOPPED; returns 0, -19, -9 or -22. Runs on the service thread.
  virtual int32_t run() = 0;

  // ZolvaService::PrepareShutdown of the active service (it logs why it refuses); true
  // when no service is active.
  virtual bool prepare_shutdown() = 0;

  // ShutdownServer on the active API server: returns once it has shut down (open change
  // streams ended); nothing when no server is active.
  virtual void shutdown_server() = 0;

  // The management service's device-event handlers; each does nothing while no service is
  // active (active_service null).
  virtual void handle_pd_error(uint32_t event_code, const std::string& nqn) = 0;
  virtual void handle_disk_removed(const std::string& device_path) = 0;
  virtual void handle_nvme_subsys_added(const std::string& identity) = 0;
  virtual void handle_disk_added(const std::string& device_path) = 0;

  // get_disk_identity of the platform layer: a negative status when the disk has no
  // identity, else 0 with the NQN (NVMe) or WWID (other disks) in `identity`.
  virtual ErrnoResult identify_disk(const std::string& device_path, std::string& identity) = 0;
};

// The body the service control serves; null until installed. Not owned.
ServiceBody* service_body();
void set_service_body(ServiceBody* body);

}  // namespace zolva
