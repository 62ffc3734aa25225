/*
 * Carries device events between the processes of a machine as JSON datagrams over Unix sockets in
 * its run folder. A poster serializes the event, sends it to each listener socket it finds there
 * and journals how many sends succeeded. A listener binds one such socket, and its thread parses
 * what arrives and passes it to the callback. Posting swallows every exception, while start()
 * reports its failures by throwing.
 */
#include "simhost/machine/notify_bus.h"

#include <dirent.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "simhost/machine/journal.h"
#include "simhost/machine/machine.h"

namespace simhost {

using nlohmann::json;

json DeviceEvent::to_json() const {
  if (kind == "power") return {{"kind", kind}, {"power_event", power_event}};
  return {{"kind", kind},
          {"interface", interface_class},
          {"path", path},
          {"device", device},
          {"guid", guid},
          {"name_offset", name_offset},
          {"data", to_hex(data.data(), data.size())}};
}

DeviceEvent DeviceEvent::from_json(const json& j) {
  // A missing member takes the default given here, so the short power form parses too. A member of
  // the wrong type throws, and run() then drops that datagram.
  DeviceEvent e;
  e.kind = j.value("kind", "");
  e.interface_class = j.value("interface", "");
  e.path = j.value("path", "");
  e.device = j.value("device", "");
  e.guid = j.value("guid", "");
  e.name_offset = j.value("name_offset", -1);
  e.data = from_hex(j.value("data", ""));
  e.power_event = j.value("power_event", 0u);
  return e;
}

namespace {

bool make_addr(const std::string& path, sockaddr_un* a) {
  // The terminating zero needs a byte as well, so a path that exactly fills sun_path is refused:
  // with Linux's 108 bytes, 107 characters are the longest. The memset supplies that zero.
  if (path.size() >= sizeof(a->sun_path)) return false;
  std::memset(a, 0, sizeof(*a));
  a->sun_family = AF_UNIX;
  std::memcpy(a->sun_path, path.c_str(), path.size());
  return true;
}

// One poster at a time per process, so the datagrams of one process keep their order.
std::mutex& post_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

void post_device_event(const Machine& m, const DeviceEvent& e) {
  try {
    // Bytes that are not valid UTF-8 are replaced here; the default handler would throw and the
    // event would be lost.
    const std::string msg = e.to_json().dump(-1, ' ', false, json::error_handler_t::replace);
    const std::string run = m.file("run");
    std::lock_guard<std::mutex> g(post_mutex());
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    size_t delivered = 0;
    if (DIR* dir = ::opendir(run.c_str())) {
      while (dirent* ent = ::readdir(dir)) {
        std::string name = ent->d_name;
        // 12 is the prefix plus the suffix, so "notify-.sock" is the shortest name that passes.
        if (name.rfind("notify-", 0) != 0 || name.size() < 12 ||
            name.substr(name.size() - 5) != ".sock")
          continue;
        const std::string path = run + "/" + name;
        sockaddr_un a;
        if (!make_addr(path, &a)) continue;
        ssize_t n =
            ::sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        if (n < 0 && errno == ECONNREFUSED) {
          ::unlink(path.c_str());  // its process has ended
          continue;
        }
        if (n >= 0) ++delivered;
      }
      ::closedir(dir);
    }
    ::close(fd);
    // The count is of datagrams accepted by the sockets, not of events already handled by the
    // callbacks.
    m.journal().record("notify", e.to_json(), {{"listeners", delivered}});
  } catch (...) {
  }
}

void post_custom_event(const Machine& m, const std::string& device, const std::string& guid,
                       const std::vector<uint8_t>& data, int32_t name_offset) {
  DeviceEvent e;
  e.kind = "custom";
  e.device = device;
  e.guid = guid;
  e.data = data;
  e.name_offset = name_offset;
  post_device_event(m, e);
}

void post_power_event(const Machine& m, uint32_t power_event) {
  DeviceEvent e;
  e.kind = "power";
  e.power_event = power_event;
  post_device_event(m, e);
}

NotifyListener::NotifyListener(std::string machine_root, Deliver deliver)
    : root_(std::move(machine_root)), deliver_(std::move(deliver)) {}

NotifyListener::~NotifyListener() {
  stop();
}

void NotifyListener::start() {
  if (fd_ >= 0) return;
  static std::atomic<int> serial{0};
  // The serial keeps several listeners of one process apart: process 41 gets notify-41-0.sock,
  // then notify-41-1.sock.
  socket_path_ = fmt::format("{}/run/notify-{}-{}.sock", root_, ::getpid(), serial++);
  sockaddr_un a;
  if (!make_addr(socket_path_, &a))
    throw MachineError("notification socket path too long: " + socket_path_);
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw MachineError(fmt::format("socket: {}", std::strerror(errno)));
  ::unlink(socket_path_.c_str());
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    // Saved first, because close() may overwrite errno.
    int e = errno;
    ::close(fd_);
    // Marks the listener as stopped again, so stop() does nothing and start() can be retried.
    fd_ = -1;
    throw MachineError(fmt::format("cannot bind {}: {}", socket_path_, std::strerror(e)));
  }
  int size = 1 << 20;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  // Cleared before the thread exists; after an earlier stop() the new thread would otherwise leave
  // its loop at once.
  stop_ = false;
  thread_ = std::thread([this] { run(); });
}

void NotifyListener::stop() {
  if (fd_ < 0) return;
  // The thread is joined before the descriptor is closed, so run() cannot poll a closed or reused
  // number. The callback must not call stop(), since the thread would then join itself.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
  fd_ = -1;
  ::unlink(socket_path_.c_str());
}

void NotifyListener::run() {
  std::string buf(1 << 16, '\0');
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    // The 20 ms timeout limits how long an idle listener takes to notice stop_.
    if (::poll(&p, 1, 20) <= 0) continue;
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n <= 0) continue;
    try {
      DeviceEvent e = DeviceEvent::from_json(json::parse(buf.substr(0, static_cast<size_t>(n))));
      deliver_(e);
    } catch (...) {
      // A malformed datagram or a failing recipient never ends the listener.
    }
  }
}

}  // namespace simhost
