/*
 * Routes service status reports and event-log entries to one process-wide backend, created on
 * first use and replaceable at run time. The Linux backend turns a status record into a text
 * datagram for the notify socket and an event entry into one syslog line, and it asks systemctl
 * whether the system is going down. The recording backend appends the same calls to vectors under
 * its own mutex and hands tests copies of them. In both, an event-source handle is the address of
 * a heap object that lives from registration to deregistration, so entries must be reported
 * between those two calls.
 */
#include "simhost/scm/scm_backend.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace simhost {

namespace {

// Guards only the pointer below. Calls on a backend run outside this lock, so each backend needs
// its own locking.
std::mutex backend_mutex;
std::shared_ptr<ScmBackend> installed_backend;

const char* state_name(w32::DWORD state) {
  switch (state) {
    case w32::SERVICE_STOPPED:
      return "stopped";
    case w32::SERVICE_START_PENDING:
      return "start pending";
    case w32::SERVICE_STOP_PENDING:
      return "stop pending";
    case w32::SERVICE_RUNNING:
      return "running";
    case w32::SERVICE_CONTINUE_PENDING:
      return "continue pending";
    case w32::SERVICE_PAUSE_PENDING:
      return "pause pending";
    case w32::SERVICE_PAUSED:
      return "paused";
    default:
      return "unknown";
  }
}

// Sends one datagram to the socket named by NOTIFY_SOCKET ("@name" is abstract).
bool send_notify(const std::string& message) {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr || name[0] == 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const size_t length = std::strlen(name);
  // A name must leave at least one byte of sun_path unused, so a filesystem path keeps the
  // terminating zero that addr{} put there.
  if (length >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, name, length);
  if (addr.sun_path[0] == '@') addr.sun_path[0] = 0;
  // The length ends at the last byte of the name. In an abstract address each counted byte is part
  // of the name, so passing sizeof(addr) would address a different socket, one with trailing
  // zeros.
  const socklen_t addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const ssize_t sent = ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&addr), addr_len);
  ::close(fd);
  return sent == static_cast<ssize_t>(message.size());
}

// Success and information entries both fall to the default and are logged as LOG_INFO.
int syslog_priority(w32::WORD type) {
  switch (type) {
    case w32::EVENTLOG_ERROR_TYPE:
      return LOG_ERR;
    case w32::EVENTLOG_WARNING_TYPE:
      return LOG_WARNING;
    default:
      return LOG_INFO;
  }
}

}  // namespace

// Returns a shared owner, so a caller in the middle of a report keeps its backend alive even if
// another thread installs a different one.
std::shared_ptr<ScmBackend> scm_backend() {
  std::lock_guard<std::mutex> lock(backend_mutex);
  if (!installed_backend) installed_backend = std::make_shared<LinuxScm>();
  return installed_backend;
}

// After a null, the next scm_backend() call builds a new LinuxScm. A replaced backend that has no
// other owner is destroyed while the mutex is held, so its destructor must not call back into
// these two functions.
void set_scm_backend(std::shared_ptr<ScmBackend> backend) {
  std::lock_guard<std::mutex> lock(backend_mutex);
  installed_backend = std::move(backend);
}

// ---- Linux ---------------------------------------------------------------------------

struct LinuxScm::Source {
  std::string ident;  // syslog keeps a pointer to it while the source is open
};

// Builds newline-terminated assignments, with zero fields left out. State 3 with check point 2 and
// wait hint 1500 gives "STOPPING=1", "STATUS=stop pending (check point 2)" and
// "EXTEND_TIMEOUT_USEC=1500000", one per line.
std::string LinuxScm::notify_message(const w32::SERVICE_STATUS& status) {
  std::string message;
  if (status.dwCurrentState == w32::SERVICE_RUNNING) message += "READY=1\n";
  if (status.dwCurrentState == w32::SERVICE_STOP_PENDING) message += "STOPPING=1\n";
  message += "STATUS=";
  message += state_name(status.dwCurrentState);
  if (status.dwCheckPoint != 0)
    message += " (check point " + std::to_string(status.dwCheckPoint) + ")";
  if (status.dwWin32ExitCode != 0)
    message += " (exit code " + std::to_string(status.dwWin32ExitCode) + ")";
  message += "\n";
  // The hint is in milliseconds and systemd expects microseconds. The product is taken in 64 bits
  // because a hint above 4294967 would overflow 32.
  if (status.dwWaitHint != 0)
    message += "EXTEND_TIMEOUT_USEC=" + std::to_string(uint64_t{status.dwWaitHint} * 1000) + "\n";
  return message;
}

bool LinuxScm::set_service_status(w32::SERVICE_STATUS_HANDLE /*handle*/,
                                  const w32::SERVICE_STATUS& status) {
  return send_notify(notify_message(status));
}

w32::HANDLE LinuxScm::register_event_source(const std::string& source) {
  // The caller holds the only pointer to this object, and deregister_event_source frees it.
  return new Source{source};
}

bool LinuxScm::report_event(w32::HANDLE handle, w32::WORD type, w32::WORD /*category*/,
                            w32::DWORD /*event_id*/, const std::vector<std::string>& strings) {
  const Source* source = static_cast<const Source*>(handle);
  std::string text;
  // Joins the texts with ": ", so "a" and "b" become "a: b", while a leading text equal to the
  // source name is dropped.
  for (const std::string& s : strings) {
    // The first insertion text repeats the source name, which syslog already shows.
    if (text.empty() && s == source->ident) continue;
    if (!text.empty()) text += ": ";
    text += s;
  }
  // openlog keeps the ident pointer and sets process-wide state, so open, write and close form one
  // locked step. The fixed "%s" format keeps percent signs in the text from being read as
  // conversions.
  std::lock_guard<std::mutex> lock(mutex_);
  ::openlog(source->ident.c_str(), LOG_PID, LOG_DAEMON);
  ::syslog(LOG_DAEMON | syslog_priority(type), "%s", text.c_str());
  ::closelog();
  return true;
}

bool LinuxScm::deregister_event_source(w32::HANDLE handle) {
  delete static_cast<Source*>(handle);
  return true;
}

bool LinuxScm::connect_dispatcher() {
  const char* name = std::getenv("NOTIFY_SOCKET");
  return name != nullptr && name[0] != 0;
}

bool LinuxScm::system_stopping() {
  // systemctl's answer on its standard output; no shell in between.
  int pipe_fds[2];
  // Both ends are close-on-exec; the child keeps only the copy that dup2 places on its standard
  // output.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  char arg0[] = "systemctl", arg1[] = "is-system-running";
  char* argv[] = {arg0, arg1, nullptr};
  pid_t pid = 0;
  // posix_spawnp returns its error number. On failure the answer stays empty and the result is
  // false.
  const int rc = posix_spawnp(&pid, "systemctl", &actions, nullptr, argv, environ);
  // The parent's write end is closed before the reading starts; while it stayed open, read would
  // not see end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  std::string answer;
  if (rc == 0) {
    char buffer[64];
    ssize_t n;
    while ((n = ::read(pipe_fds[0], buffer, sizeof(buffer))) > 0 && answer.size() < 256)
      answer.append(buffer, static_cast<size_t>(n));
    // Waiting reaps the child. Its exit status is not consulted, since the printed word decides.
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  ::close(pipe_fds[0]);
  while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) answer.pop_back();
  return answer == "stopping";
}

// ---- Recording -----------------------------------------------------------------------

bool RecordingScm::set_service_status(w32::SERVICE_STATUS_HANDLE handle,
                                      const w32::SERVICE_STATUS& status) {
  std::lock_guard<std::mutex> lock(mutex_);
  reports_.push_back({handle, status});
  return true;
}

w32::HANDLE RecordingScm::register_event_source(const std::string& source) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fail_source_) return nullptr;
  // Each name has its own allocation, so handles stay valid when the vector grows, and two sources
  // with equal names get different handles.
  sources_.push_back(std::make_unique<std::string>(source));
  return sources_.back().get();
}

bool RecordingScm::report_event(w32::HANDLE handle, w32::WORD type, w32::WORD category,
                                w32::DWORD event_id, const std::vector<std::string>& strings) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The handle is compared by address before anything is read through it, so a closed or unknown
  // one yields false.
  auto it = std::find_if(sources_.begin(), sources_.end(),
                         [handle](const auto& s) { return s.get() == handle; });
  if (it == sources_.end()) return false;
  // The entry copies the source name and therefore outlives the source.
  events_.push_back({**it, type, category, event_id, strings});
  return true;
}

bool RecordingScm::deregister_event_source(w32::HANDLE handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = std::find_if(sources_.begin(), sources_.end(),
                         [handle](const auto& s) { return s.get() == handle; });
  if (it == sources_.end()) return false;
  sources_.erase(it);
  return true;
}

// Affects later registrations only; sources already open keep working.
void RecordingScm::fail_event_source(bool fail) {
  std::lock_guard<std::mutex> lock(mutex_);
  fail_source_ = fail;
}

bool RecordingScm::connect_dispatcher() {
  std::lock_guard<std::mutex> lock(mutex_);
  return connects_;
}

bool RecordingScm::system_stopping() {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopping_;
}

void RecordingScm::set_dispatcher_connects(bool connects) {
  std::lock_guard<std::mutex> lock(mutex_);
  connects_ = connects;
}

void RecordingScm::set_system_stopping(bool stopping) {
  std::lock_guard<std::mutex> lock(mutex_);
  stopping_ = stopping;
}

// The copy is made under the lock, so a test can walk it while other threads go on reporting.
std::vector<RecordingScm::StatusReport> RecordingScm::status_reports() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reports_;
}

std::vector<RecordingScm::EventEntry> RecordingScm::events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

int RecordingScm::open_event_sources() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(sources_.size());
}

}  // namespace simhost
