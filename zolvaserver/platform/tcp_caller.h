#pragma once

// Who is at the other end of a loopback TCP connection of the API server: the owning process
// of the peer's socket (GetExtendedTcpTable) and whether its token is a member of the
// Administrators group (OpenProcess, OpenProcessToken, DuplicateToken, CheckTokenMembership).

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zolva {

// A TCP endpoint: an IPv4 address (v4-mapped IPv6 addresses are taken as IPv4) or an IPv6
// address, in network byte order, and the port.
struct TcpEndpoint {
  bool v6 = false;
  std::array<uint8_t, 16> address{};  // IPv4: the first 4 bytes
  uint16_t port = 0;
  bool operator==(const TcpEndpoint&) const = default;
};

// The peer text of a gRPC call ("ipv4:127.0.0.1:51234", "ipv6:[::1]:51234",
// "ipv6:[::ffff:127.0.0.1]:51234"); nothing for another form (a Unix socket, a malformed text).
std::optional<TcpEndpoint> parse_grpc_peer(std::string_view peer);

struct TcpCaller {
  uint32_t pid = 0;            // the owning process; 0 when no visible process holds the socket
  bool administrator = false;  // the process's token is a member of Administrators
};

// Looks `peer` up among the connections of this machine: the connection whose local end is
// `peer` and whose remote port is `server_port` (any remote port when 0). Reads the whole TCP
// table of one family (of both when the IPv6 one does not hold it) and asks for the owner's
// token: milliseconds, not for every call.
TcpCaller identify_tcp_caller(const TcpEndpoint& peer, uint16_t server_port);

}  // namespace zolva
