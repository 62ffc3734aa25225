// A stand-in for the service on its port, under wine: a program of another name that listens on
// 127.0.0.1:<port> and counts the connections made to it, until a connection sends "end". It
// then prints "connections before the end: N" and ends. It prints "listening" once it listens.
// The tool must refuse it without a connection (nothing goes to another program).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: standin_listener PORT\n");
    return 2;
  }
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return 1;
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(std::atoi(argv[1])));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s == INVALID_SOCKET || bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(s, 8) != 0) {
    std::fprintf(stderr, "cannot listen: %d\n", WSAGetLastError());
    return 1;
  }
  std::printf("listening\n");
  std::fflush(stdout);
  int connections = 0;
  for (;;) {
    SOCKET c = accept(s, nullptr, nullptr);
    if (c == INVALID_SOCKET) return 1;
    char buffer[16] = {};
    const int got = recv(c, buffer, sizeof buffer - 1, 0);
    closesocket(c);
    if (got == 3 && std::memcmp(buffer, "end", 3) == 0) break;
    ++connections;
  }
  std::printf("connections before the end: %d\n", connections);
  closesocket(s);
  WSACleanup();
  return 0;
}
