#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "scm/scm.h"

namespace simhost {

// What the w32 service-control calls of scm.h are routed to. Implementations are
// thread-safe: the service thread and the control thread report at the same time.
class ScmBackend {
 public:
  virtual ~ScmBackend() = default;

  // One status report; false when it could not be delivered.
  virtual bool set_service_status(w32::SERVICE_STATUS_HANDLE handle,
                                  const w32::SERVICE_STATUS& status) = 0;
  // Opens an event source (UTF-8 name); null when it cannot be registered.
  virtual w32::HANDLE register_event_source(const std::string& source) = 0;
  // One entry on a source opened above; texts are UTF-8.
  virtual bool report_event(w32::HANDLE source, w32::WORD type, w32::WORD category,
                            w32::DWORD event_id, const std::vector<std::string>& strings) = 0;
  virtual bool deregister_event_source(w32::HANDLE source) = 0;

  // Whether the process was started by the service manager, so a dispatcher may run.
  virtual bool connect_dispatcher() = 0;
  // Whether the system is shutting down (a stop then counts as pre-shutdown).
  virtual bool system_stopping() = 0;
};

// The backend of this process. Until one is installed, the Linux backend serves.
std::shared_ptr<ScmBackend> scm_backend();
// Installs `backend` (null puts the Linux backend back).
void set_scm_backend(std::shared_ptr<ScmBackend> backend);

// Linux: each status report is one datagram to the systemd notify socket named by
// NOTIFY_SOCKET (no socket: the report is dropped and false returned); the event log is
// syslog, with the event source's name as identity.
class LinuxScm : public ScmBackend {
 public:
  bool set_service_status(w32::SERVICE_STATUS_HANDLE handle,
                          const w32::SERVICE_STATUS& status) override;
  w32::HANDLE register_event_source(const std::string& source) override;
  bool report_event(w32::HANDLE source, w32::WORD type, w32::WORD category, w32::DWORD event_id,
                    const std::vector<std::string>& strings) override;
  bool deregister_event_source(w32::HANDLE source) override;
  // True when NOTIFY_SOCKET is set.
  bool connect_dispatcher() override;
  // True when `systemctl is-system-running` answers "stopping".
  bool system_stopping() override;

  // The notify message of one status report (exposed for tests).
  static std::string notify_message(const w32::SERVICE_STATUS& status);

 private:
  struct Source;
  std::mutex mutex_;  // syslog's identity is process-wide
};

// Records every call, for tests.
class RecordingScm : public ScmBackend {
 public:
  struct StatusReport {
    w32::SERVICE_STATUS_HANDLE handle;
    w32::SERVICE_STATUS status;
  };
  struct EventEntry {
    std::string source;
    w32::WORD type;
    w32::WORD category;
    w32::DWORD event_id;
    std::vector<std::string> strings;
  };

  bool set_service_status(w32::SERVICE_STATUS_HANDLE handle,
                          const w32::SERVICE_STATUS& status) override;
  w32::HANDLE register_event_source(const std::string& source) override;
  bool report_event(w32::HANDLE source, w32::WORD type, w32::WORD category, w32::DWORD event_id,
                    const std::vector<std::string>& strings) override;
  bool deregister_event_source(w32::HANDLE source) override;
  bool connect_dispatcher() override;
  bool system_stopping() override;

  // When set, register_event_source fails.
  void fail_event_source(bool fail);
  // What connect_dispatcher answers (default true) and system_stopping (default false).
  void set_dispatcher_connects(bool connects);
  void set_system_stopping(bool stopping);

  std::vector<StatusReport> status_reports() const;
  std::vector<EventEntry> events() const;
  // Event sources registered and not yet deregistered.
  int open_event_sources() const;

 private:
  mutable std::mutex mutex_;
  std::vector<StatusReport> reports_;
  std::vector<EventEntry> events_;
  std::vector<std::unique_ptr<std::string>> sources_;  // a handle is the address of its name
  bool fail_source_ = false;
  bool connects_ = true;
  bool stopping_ = false;
};

}  // namespace simhost
