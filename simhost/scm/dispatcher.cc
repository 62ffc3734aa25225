#include "scm/dispatcher.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "simhost/machine/utf16.h"
#include "simhost/scm/scm_backend.h"
#include "w32/w32.h"

namespace simhost {

namespace {

sigset_t control_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPWR, SIGUSR1}) sigaddset(&set, s);
  return set;
}

struct Posted {
  w32::DWORD control;
  w32::DWORD event_type;
  std::vector<uint8_t> data;
};

// State of the one dispatcher a process can run.
struct Dispatcher {
  std::mutex mutex;  // guards every member below
  bool running = false;
  std::string name;
  w32::LPHANDLER_FUNCTION_EX handler = nullptr;
  void* context = nullptr;
  std::deque<Posted> queue;
  bool service_done = false;
  int wake_fd = -1;  // eventfd: a posted control or the end of ServiceMain
};

Dispatcher& dispatcher() {
  static Dispatcher d;
  return d;
}

void wake(int fd) {
  const uint64_t one = 1;
  if (fd >= 0) (void)!::write(fd, &one, sizeof(one));
}

std::mutex exit_mutex;
std::optional<w32::DWORD> last_exit;

}  // namespace

void block_control_signals() {
  sigset_t set = control_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void ignore_broken_pipes() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
}

w32::DWORD control_for_signal(int signal, bool system_stopping) {
  switch (signal) {
    case SIGTERM:
      return system_stopping ? w32::SERVICE_CONTROL_PRESHUTDOWN : w32::SERVICE_CONTROL_STOP;
    case SIGINT:
      return w32::SERVICE_CONTROL_STOP;
    case SIGPWR:
      return w32::SERVICE_CONTROL_PRESHUTDOWN;
    case SIGUSR1:
      return w32::SERVICE_CONTROL_INTERROGATE;
    default:
      return 0;
  }
}

int console_event_for_signal(int signal) {
  switch (signal) {
    case SIGINT:
      return static_cast<int>(w32::CTRL_C_EVENT);
    case SIGQUIT:
      return static_cast<int>(w32::CTRL_BREAK_EVENT);
    case SIGHUP:
      return static_cast<int>(w32::CTRL_CLOSE_EVENT);
    case SIGTERM:
      return static_cast<int>(w32::CTRL_SHUTDOWN_EVENT);
    default:
      return -1;
  }
}

bool post_service_control(w32::DWORD control, w32::DWORD event_type,
                          std::vector<uint8_t> event_data) {
  Dispatcher& d = dispatcher();
  std::lock_guard<std::mutex> lock(d.mutex);
  if (!d.running) return false;
  d.queue.push_back({control, event_type, std::move(event_data)});
  wake(d.wake_fd);
  return true;
}

std::optional<w32::DWORD> last_stopped_exit_code() {
  std::lock_guard<std::mutex> lock(exit_mutex);
  return last_exit;
}

void note_status_report(const w32::SERVICE_STATUS& status) {
  if (status.dwCurrentState != w32::SERVICE_STOPPED) return;
  std::lock_guard<std::mutex> lock(exit_mutex);
  last_exit = status.dwWin32ExitCode;
}

void reset_last_stopped_for_tests() {
  std::lock_guard<std::mutex> lock(exit_mutex);
  last_exit.reset();
}

namespace {

// Handles the controls posted so far, in order. True once ServiceMain has returned and none
// is left.
bool handle_posted(Dispatcher& d) {
  for (;;) {
    Posted item;
    w32::LPHANDLER_FUNCTION_EX handler;
    void* context;
    {
      std::lock_guard<std::mutex> lock(d.mutex);
      if (d.queue.empty()) return d.service_done;
      item = std::move(d.queue.front());
      d.queue.pop_front();
      handler = d.handler;
      context = d.context;
    }
    if (handler != nullptr)
      handler(item.control, item.event_type, item.data.empty() ? nullptr : item.data.data(),
              context);
  }
}

// Serves controls on the calling thread until ServiceMain has returned and every queued
// control has been handled. Signals are read only while a handler is registered, so a
// stop that arrives during start-up waits for the handler instead of being lost. Every signal
// is served after the controls posted before it was read, as the service manager hands its
// controls over in the order it has them: a stop signalled after a device event was posted does
// not overtake it.
void serve_controls(Dispatcher& d, int signal_fd) {
  for (;;) {
    w32::LPHANDLER_FUNCTION_EX handler;
    void* context;
    {
      std::lock_guard<std::mutex> lock(d.mutex);
      handler = d.handler;
      context = d.context;
    }
    pollfd fds[2] = {{d.wake_fd, POLLIN, 0}, {signal_fd, POLLIN, 0}};
    const nfds_t count = handler != nullptr ? 2 : 1;
    // Registering the handler, posting a control and the end of ServiceMain all wake us.
    if (::poll(fds, count, -1) < 0 && errno != EINTR) break;

    uint64_t ignored;
    if (fds[0].revents & POLLIN) (void)!::read(d.wake_fd, &ignored, sizeof(ignored));
    if (handler != nullptr && (fds[1].revents & POLLIN)) {
      signalfd_siginfo info;
      while (::read(signal_fd, &info, sizeof(info)) == sizeof(info)) {
        // What was posted before this signal was sent is posted before it is read here.
        if (handle_posted(d)) return;
        const int sig = static_cast<int>(info.ssi_signo);
        const bool stopping = sig == SIGTERM && scm_backend()->system_stopping();
        const w32::DWORD control = control_for_signal(sig, stopping);
        if (control != 0) handler(control, 0, nullptr, context);
      }
    }
    if (handle_posted(d)) return;
  }
}

}  // namespace

}  // namespace simhost

namespace w32 {

BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* table) {
  if (table == nullptr || table[0].lpServiceName == nullptr || table[0].lpServiceProc == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!simhost::scm_backend()->connect_dispatcher()) {
    SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    return FALSE;
  }
  simhost::Dispatcher& d = simhost::dispatcher();
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    if (d.running) {
      SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
      return FALSE;
    }
    d.wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (d.wake_fd < 0) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return FALSE;
    }
    d.running = true;
    d.name = simhost::utf16_to_utf8(table[0].lpServiceName);
    d.handler = nullptr;
    d.context = nullptr;
    d.queue.clear();
    d.service_done = false;
  }
  simhost::block_control_signals();  // the service thread inherits the mask
  sigset_t set = simhost::control_signals();
  const int signal_fd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);

  LPWSTR name = table[0].lpServiceName;
  LPSERVICE_MAIN_FUNCTIONW main = table[0].lpServiceProc;
  std::thread service_thread([&d, name, main] {
    LPWSTR argv[1] = {name};
    main(1, argv);
    std::lock_guard<std::mutex> lock(d.mutex);
    d.service_done = true;
    simhost::wake(d.wake_fd);
  });
  simhost::serve_controls(d, signal_fd);  // poll skips a failed (-1) signal descriptor
  service_thread.join();

  if (signal_fd >= 0) ::close(signal_fd);
  detail::set_notification_sink(reinterpret_cast<SERVICE_STATUS_HANDLE>(&d), {});
  std::lock_guard<std::mutex> lock(d.mutex);
  ::close(d.wake_fd);
  d.wake_fd = -1;
  d.running = false;
  d.handler = nullptr;
  d.queue.clear();
  return TRUE;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR service_name,
                                                    LPHANDLER_FUNCTION_EX handler, LPVOID context) {
  simhost::Dispatcher& d = simhost::dispatcher();
  std::lock_guard<std::mutex> lock(d.mutex);
  if (!d.running) {
    SetLastError(ERROR_SERVICE_NOT_IN_EXE);
    return nullptr;
  }
  if (service_name == nullptr || handler == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (simhost::utf16_to_utf8(service_name) != d.name) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  d.handler = handler;
  d.context = context;
  simhost::wake(d.wake_fd);
  // Device notifications registered for the status handle become DEVICEEVENT controls.
  SERVICE_STATUS_HANDLE status = reinterpret_cast<SERVICE_STATUS_HANDLE>(&d);
  detail::set_notification_sink(status, [](DWORD event_type, const DEV_BROADCAST_HDR* record) {
    const size_t size = std::max<size_t>(record->dbch_size, sizeof(DEV_BROADCAST_HDR));
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(record);
    simhost::post_service_control(SERVICE_CONTROL_DEVICEEVENT, event_type,
                                  std::vector<uint8_t>(bytes, bytes + size));
  });
  return status;
}

}  // namespace w32
