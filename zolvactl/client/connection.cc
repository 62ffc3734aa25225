/*
 * Opens a TCP connection within a deadline, reads its local port and puts a gRPC channel on it.
 * The descriptor from ConnectLoopback can go to LocalPort and then to ChannelOn, after which the
 * channel owns it; CloseConnection is for one that was not handed over. A negative descriptor
 * means no connection, and ChannelOn then lets gRPC dial.
 */
#include "zolvactl/client/connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grpcpp/create_channel_posix.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace zolvactl::client {

bool ConnectionsCanBeHandedOver() {
  return true;
}

int ConnectLoopback(const char* host, uint16_t port,
                    std::chrono::steady_clock::time_point deadline) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  ::inet_pton(AF_INET, host, &address.sin_addr);
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // Worked out anew after each interrupted poll, so signals do not stretch the wait. A
      // negative timeout would make poll wait forever; a past deadline gives 0, one immediate
      // look.
      rc = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
      if (rc < 0 && errno == EINTR) continue;
      break;
    }
    int error = 0;
    socklen_t length = sizeof error;
    // A refused connect also wakes poll, so SO_ERROR decides; a timeout (rc 0) becomes -1 as well.
    rc = rc == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0 ? 0
                                                                                               : -1;
  }
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

uint16_t LocalPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      address.sin_family != AF_INET)
    return 0;
  return ntohs(address.sin_port);
}

void CloseConnection(int fd) {
  if (fd >= 0) ::close(fd);
}

std::shared_ptr<grpc::Channel> ChannelOn(const std::string& target, int fd,
                                         const grpc::ChannelArguments& args) {
  if (fd < 0) {
    return grpc::CreateCustomChannel("ipv4:" + target, grpc::InsecureChannelCredentials(), args);
  }
  return grpc::CreateCustomInsecureChannelFromFd(target, fd, args);
}

}  // namespace zolvactl::client
