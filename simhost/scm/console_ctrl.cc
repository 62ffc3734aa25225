// SetConsoleCtrlHandler over signals: a console thread reads the control signals through a
// signalfd and runs the registered handlers, newest first, until one returns TRUE.

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "scm/dispatcher.h"
#include "scm/scm.h"
#include "w32/w32.h"

namespace {

// Owns the handler list and the thread that serves it. The first add opens both descriptors and
// starts the thread; removing the last handler from another thread joins it and closes them.
class Console {
 public:
  ~Console() { stop(); }

  bool add(w32::PHANDLER_ROUTINE handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    handlers_.push_back(handler);
    if (thread_.joinable()) return true;
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) sigaddset(&set, s);
    // signalfd receives only signals that are blocked; otherwise their default action would run.
    // The console thread inherits this mask because it is started afterwards.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal_fd_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (signal_fd_ < 0 || stop_fd_ < 0) {
      handlers_.pop_back();
      close_fds();
      return false;
    }
    thread_ = std::thread([this] { serve(); });
    return true;
  }

  bool remove(w32::PHANDLER_ROUTINE handler) {
    bool last;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = std::find(handlers_.rbegin(), handlers_.rend(), handler);
      if (it == handlers_.rend()) return false;
      // The base() of a reverse iterator lies one element further on, so std::next(it).base() is
      // the match itself. If a handler was added twice, only its newest entry goes.
      handlers_.erase(std::next(it).base());
      last = handlers_.empty();
    }
    // Done outside the lock: serve() takes mutex_ to copy the handlers, so joining it with the
    // mutex held could deadlock.
    if (last) stop();
    return true;
  }

 private:
  void serve() {
    for (;;) {
      pollfd fds[2] = {{stop_fd_, POLLIN, 0}, {signal_fd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[0].revents & POLLIN) return;
      signalfd_siginfo info;
      while (::read(signal_fd_, &info, sizeof(info)) == sizeof(info)) {
        const int event = simhost::console_event_for_signal(static_cast<int>(info.ssi_signo));
        if (event < 0) continue;
        std::vector<w32::PHANDLER_ROUTINE> handlers;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          // The copy lets handlers run without the mutex, so they may call SetConsoleCtrlHandler
          // themselves.
          handlers.assign(handlers_.rbegin(), handlers_.rend());
        }
        for (w32::PHANDLER_ROUTINE handler : handlers)
          if (handler(static_cast<w32::DWORD>(event))) break;
      }
    }
  }

  void stop() {
    // A thread cannot join itself. It keeps running with an empty list, and a later add finds it
    // joinable and reuses it.
    if (std::this_thread::get_id() == thread_.get_id()) return;  // from a handler: leave it
    if (thread_.joinable()) {
      const uint64_t one = 1;
      (void)!::write(stop_fd_, &one, sizeof(one));
      thread_.join();
    }
    // Must follow the join, since serve() polls and reads both descriptors.
    close_fds();
  }

  void close_fds() {
    if (signal_fd_ >= 0) ::close(signal_fd_);
    if (stop_fd_ >= 0) ::close(stop_fd_);
    signal_fd_ = stop_fd_ = -1;
  }

  std::mutex mutex_;  // guards handlers_
  std::vector<w32::PHANDLER_ROUTINE> handlers_;
  std::thread thread_;
  int signal_fd_ = -1;
  int stop_fd_ = -1;
};

Console& console() {
  static Console c;
  return c;
}

}  // namespace

namespace w32 {

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add) {
  if (handler == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (add) {
    if (console().add(handler)) return TRUE;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  if (console().remove(handler)) return TRUE;
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}

}  // namespace w32
