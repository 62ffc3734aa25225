// Sockets (Winsock): socket, bind and closesocket of an IPv4 stream socket, with the last
// socket error of WSAGetLastError, and the byte-order calls. Answered by the Linux sockets of
// the machine the service runs on (the simulated machine's loopback is the host's). The
// constants are w32's own with Windows' numbers, and no Linux socket header comes with this
// one (see security.h for the address families): a file that includes those headers too sees
// their macros under these names, so the declarations below write the w32 constants where no
// macro stands (push_macro, #undef), and such a file must do the same.
#pragma once

#include <cstddef>

#include "w32/security.h"
#include "w32/types.h"

namespace w32 {

using SOCKET = ULONG_PTR;
using ADDRESS_FAMILY = USHORT;

#pragma push_macro("SOCK_STREAM")
#pragma push_macro("IPPROTO_TCP")
#pragma push_macro("INADDR_LOOPBACK")
#undef SOCK_STREAM
#undef IPPROTO_TCP
#undef INADDR_LOOPBACK
inline constexpr SOCKET INVALID_SOCKET = ~SOCKET{0};
inline constexpr int SOCKET_ERROR = -1;
inline constexpr int SOCK_STREAM = 1;
inline constexpr int IPPROTO_TCP = 6;
inline constexpr ULONG INADDR_LOOPBACK = 0x7f000001;
#pragma pop_macro("INADDR_LOOPBACK")
#pragma pop_macro("IPPROTO_TCP")
#pragma pop_macro("SOCK_STREAM")

// The socket errors of these calls (WSAGetLastError).
inline constexpr int WSAEINTR = 10004;
inline constexpr int WSAEACCES = 10013;
inline constexpr int WSAEFAULT = 10014;
inline constexpr int WSAEINVAL = 10022;
inline constexpr int WSAEMFILE = 10024;
inline constexpr int WSAENOTSOCK = 10038;
inline constexpr int WSAEPROTONOSUPPORT = 10043;
inline constexpr int WSAESOCKTNOSUPPORT = 10044;
inline constexpr int WSAEAFNOSUPPORT = 10047;
inline constexpr int WSAEADDRINUSE = 10048;
inline constexpr int WSAEADDRNOTAVAIL = 10049;
inline constexpr int WSAENOBUFS = 10055;

struct in_addr {
  union {
    struct {
      UCHAR s_b1, s_b2, s_b3, s_b4;
    } S_un_b;
    struct {
      USHORT s_w1, s_w2;
    } S_un_w;
    ULONG S_addr;  // network byte order
  } S_un;
};
using IN_ADDR = in_addr;
static_assert(sizeof(IN_ADDR) == 4);

struct sockaddr {
  ADDRESS_FAMILY sa_family;
  CHAR sa_data[14];
};
static_assert(sizeof(sockaddr) == 16);

struct sockaddr_in {
  ADDRESS_FAMILY sin_family;
  USHORT sin_port;  // network byte order
  IN_ADDR sin_addr;
  CHAR sin_zero[8];
};
using SOCKADDR_IN = sockaddr_in;
static_assert(sizeof(sockaddr_in) == 16);
static_assert(offsetof(sockaddr_in, sin_port) == 2 && offsetof(sockaddr_in, sin_addr) == 4);

// AF_INET with SOCK_STREAM and IPPROTO_TCP (or 0) only: WSAEAFNOSUPPORT for another family,
// WSAESOCKTNOSUPPORT for another type, WSAEPROTONOSUPPORT for another protocol.
SOCKET socket(int af, int type, int protocol);
// An AF_INET address of namelen sizeof(sockaddr_in) (WSAEFAULT when shorter, WSAEAFNOSUPPORT
// for another family). Windows refuses a port another socket is bound to (WSAEADDRINUSE), and
// a connection of the port lingering in TIME_WAIT does not stop the bind; Linux refuses both
// unless SO_REUSEADDR is set, so the Linux socket gets it before its bind.
int bind(SOCKET s, const sockaddr* name, int namelen);
int closesocket(SOCKET s);
// The calling thread's last socket error (the errno of the Linux call, mapped).
int WSAGetLastError();

#pragma push_macro("htons")
#pragma push_macro("htonl")
#undef htons
#undef htonl
constexpr USHORT htons(USHORT v) {
  return static_cast<USHORT>((v << 8) | (v >> 8));
}
constexpr ULONG htonl(ULONG v) {
  return ((v & 0xFF) << 24) | ((v & 0xFF00) << 8) | ((v >> 8) & 0xFF00) | (v >> 24);
}
#pragma pop_macro("htonl")
#pragma pop_macro("htons")

}  // namespace w32
