// Winsock over the Linux sockets (winsock.h). The socket error is the thread's last-error word,
// as on Windows, where WSAGetLastError reads what GetLastError reads.
#include "w32/winsock.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "w32/files.h"

namespace w32 {

namespace {

// Several Linux errors share one Winsock code, for example EMFILE and ENFILE both give WSAEMFILE.
// Errors not listed become WSAEINVAL.
int socket_error_of(int error) {
  switch (error) {
    case EINTR:
      return WSAEINTR;
    case EACCES:
    case EPERM:
      return WSAEACCES;
    case EFAULT:
      return WSAEFAULT;
    case EMFILE:
    case ENFILE:
      return WSAEMFILE;
    case EBADF:
    case ENOTSOCK:
      return WSAENOTSOCK;
    case EADDRINUSE:
      return WSAEADDRINUSE;
    case EADDRNOTAVAIL:
      return WSAEADDRNOTAVAIL;
    case ENOBUFS:
    case ENOMEM:
      return WSAENOBUFS;
    case EAFNOSUPPORT:
      return WSAEAFNOSUPPORT;
    default:
      return WSAEINVAL;
  }
}

int fail(int error) {
  SetLastError(static_cast<DWORD>(error));
  return SOCKET_ERROR;
}

SOCKET no_socket(int error) {
  SetLastError(static_cast<DWORD>(error));
  return INVALID_SOCKET;
}

}  // namespace

// Accepts IPv4 TCP only, checking family, type and protocol in that order: a stream socket with
// protocol 17 gives WSAEPROTONOSUPPORT. The SOCKET returned is the file descriptor itself.
SOCKET socket(int af, int type, int protocol) {
  if (af != static_cast<int>(AF_INET)) return no_socket(WSAEAFNOSUPPORT);
  if (type != SOCK_STREAM) return no_socket(WSAESOCKTNOSUPPORT);
  if (protocol != 0 && protocol != IPPROTO_TCP) return no_socket(WSAEPROTONOSUPPORT);
  // SOCK_CLOEXEC keeps the descriptor out of programs this process executes, which would otherwise
  // hold the port open.
  const int fd = ::socket(PF_INET, ::SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return no_socket(socket_error_of(errno));
  return static_cast<SOCKET>(fd);
}

int bind(SOCKET s, const sockaddr* name, int namelen) {
  // A larger value would not survive the cast to int and could name some other descriptor.
  if (s == INVALID_SOCKET || s > static_cast<SOCKET>(INT32_MAX)) return fail(WSAENOTSOCK);
  if (name == nullptr || namelen < static_cast<int>(sizeof(sockaddr_in))) return fail(WSAEFAULT);
  const auto* in = reinterpret_cast<const sockaddr_in*>(name);
  if (in->sin_family != AF_INET) return fail(WSAEAFNOSUPPORT);
  const int fd = static_cast<int>(s);
  const int on = 1;
  // On Linux this lets the bind succeed while old connections on the port are still in TIME_WAIT.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
    return fail(socket_error_of(errno));
  ::sockaddr_in a{};
  a.sin_family = PF_INET;
  // Port and address are already in network byte order on both sides, so they are copied without
  // swapping.
  a.sin_port = in->sin_port;
  a.sin_addr.s_addr = in->sin_addr.S_un.S_addr;
  if (::bind(fd, reinterpret_cast<const ::sockaddr*>(&a), sizeof a) != 0)
    return fail(socket_error_of(errno));
  return 0;
}

int closesocket(SOCKET s) {
  if (s == INVALID_SOCKET || s > static_cast<SOCKET>(INT32_MAX)) return fail(WSAENOTSOCK);
  if (::close(static_cast<int>(s)) != 0) return fail(socket_error_of(errno));
  return 0;
}

int WSAGetLastError() {
  return static_cast<int>(GetLastError());
}

}  // namespace w32
