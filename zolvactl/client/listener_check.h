// Who listens where the tool dials the service, and who took its connection: the mirror of the
// service's caller check. Before the connection, the listening sockets that a connection to
// kApiHost at the port certainly reaches (the listeners of both families at that port, as
// GetExtendedTcpTable gives them with their owning processes: w32::tcp_listeners_at_port);
// after it, the owner of the connection's other end (w32::tcp_connections_at_ports), which is
// the program the tool talks to. Each owner's token must be a member of Administrators
// (w32::process_is_administrator). Nothing is sent before the connection's peer is known to be
// the service's.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

namespace zolvactl::client {

enum class ListenerVerdict {
  kAdministrator,  // every listener known to take the connection runs as an administrator
  kNone,           // nothing listens there
  kOther,          // a listener belongs to another program (no administrator rights, or an
                   // owner that cannot be told)
  kNoRights,       // an owner cannot be told, and this process may not tell it: it has no
                   // administrator rights itself
};

// The listeners of 127.0.0.1:`port`, 0.0.0.0:`port` and their v4-mapped IPv6 forms, which take
// every connection to 127.0.0.1:`port`. An IPv6 wildcard listener takes it only when it is
// dual-stack, which the table does not say: it does not decide here (an IPv6-only one never
// takes the connection; CheckConnectionPeer judges the one that does), but it keeps the answer
// from being kNone. It reads the listener tables and asks for the tokens of those owners. With
// kAdministrator, `owners` (when given) receives the judged listeners' owning processes.
ListenerVerdict CheckServiceListener(uint16_t port, std::vector<uint32_t>* owners = nullptr);

enum class PeerVerdict {
  kAdministrator,  // the connection's other end belongs to an administrator's process
  kGone,           // no such connection (it was closed or refused)
  kOther,          // it belongs to another program, or its owner could not be told in time
  kNoRights,       // its owner cannot be told by this process: no administrator rights
};

struct ConnectionPeer {
  PeerVerdict verdict = PeerVerdict::kGone;
  uint32_t pid = 0;  // the owning process with kAdministrator
};

// The owner of the other end of this process's connection from 127.0.0.1:`local_port` to
// 127.0.0.1:`server_port` (the row 127.0.0.1:server_port -> 127.0.0.1:local_port, or its
// v4-mapped IPv6 form). A connection not yet accepted by its listener has no owner: it is read
// again until `deadline`.
ConnectionPeer CheckConnectionPeer(uint16_t server_port, uint16_t local_port,
                                   std::chrono::steady_clock::time_point deadline);

}  // namespace zolvactl::client
