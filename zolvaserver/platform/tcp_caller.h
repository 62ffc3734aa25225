#pragma once

// Who is at the other end of a loopback TCP connection of the API server: the owning process
// of the peer's socket (GetExtendedTcpTable) and whether its token is a member of the
// Administrators group (OpenProcess, OpenProcessToken, DuplicateToken, CheckTokenMembership).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
  // When pid is 0: what the lookup saw of the peer's rows (for the log of the refusal), e.g.
  // "IPv6 table: 2 rows of the peer, none owned (TIME_WAIT, ESTABLISHED); IPv4 table: 40 rows,
  // none of the peer".
  std::string seen;
};

// Looks `peer` up among the connections of this machine: the connection whose local end is
// `peer` and whose remote port is `server_port` (any remote port when 0). Only a row with an
// owning process decides (a TIME_WAIT row of an earlier connection from the same port has
// none); rows of two processes decide nothing. Reads the whole TCP table of one family (of
// both when the IPv6 one does not hold it; both once more when neither did, since a table read
// while connections come and go can miss a row) and asks for the owner's token:
// milliseconds, not for every call.
TcpCaller identify_tcp_caller(const TcpEndpoint& peer, uint16_t server_port);

// The same for several peers at once, from one read of the tables: the callers in the order of
// `peers`. Each peer is decided by its own rows alone. The tables must be read after every
// connection of `peers` was made (a row read before could be that of an earlier connection).
std::vector<TcpCaller> identify_tcp_callers(const std::vector<TcpEndpoint>& peers,
                                            uint16_t server_port);

}  // namespace zolva
