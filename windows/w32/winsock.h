// Windows flavour of w32/winsock.h: the Windows SDK's own names in namespace w32.
#pragma once

#include "windows/w32/sdk.h"
#include "windows/w32/security.h"
#include "windows/w32/types.h"

// The SDK defines these as macros: each keeps its value as a constant of w32.
ZOLVA_W32_KEEP(INVALID_SOCKET)
#undef INVALID_SOCKET
ZOLVA_W32_NAME(INVALID_SOCKET)
ZOLVA_W32_KEEP(SOCKET_ERROR)
#undef SOCKET_ERROR
ZOLVA_W32_NAME(SOCKET_ERROR)
ZOLVA_W32_KEEP(SOCK_STREAM)
#undef SOCK_STREAM
ZOLVA_W32_NAME(SOCK_STREAM)
ZOLVA_W32_KEEP(IPPROTO_TCP)
#undef IPPROTO_TCP
ZOLVA_W32_NAME(IPPROTO_TCP)
ZOLVA_W32_KEEP(INADDR_LOOPBACK)
#undef INADDR_LOOPBACK
ZOLVA_W32_NAME(INADDR_LOOPBACK)
ZOLVA_W32_KEEP(WSAEACCES)
#undef WSAEACCES
ZOLVA_W32_NAME(WSAEACCES)
ZOLVA_W32_KEEP(WSAEADDRINUSE)
#undef WSAEADDRINUSE
ZOLVA_W32_NAME(WSAEADDRINUSE)

namespace w32 {
using ::ADDRESS_FAMILY;
using ::bind;
using ::closesocket;
using ::htonl;
using ::htons;
using ::IN_ADDR;
using ::in_addr;
using ::sockaddr;
using ::SOCKADDR_IN;
using ::sockaddr_in;
using ::SOCKET;
using ::socket;
using ::WSAGetLastError;
}  // namespace w32

static_assert(sizeof(w32::sockaddr_in) == 16 && offsetof(w32::sockaddr_in, sin_addr) == 4);
