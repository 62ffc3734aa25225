// Who listens where the tool dials the service, the mirror of the service's caller check: the
// listening sockets that a connection to kApiHost at the port can reach (the listeners of both
// families at that port, as GetExtendedTcpTable gives them with their owning processes:
// w32::tcp_listeners_at_port) and whether each owner's token is a member of Administrators
// (w32::process_is_administrator). Nothing is sent before the listener is known to be the
// service's.
#pragma once

#include <cstdint>
#include <vector>

namespace zolvactl::client {

enum class ListenerVerdict {
  kAdministrator,  // every listener that can take the connection runs as an administrator
  kNone,           // nothing listens there
  kOther,          // a listener belongs to another program (no administrator rights, or an
                   // owner that cannot be told)
  kNoRights,       // an owner cannot be told, and this process may not tell it: it has no
                   // administrator rights itself
};

// The listeners of 127.0.0.1:`port`, 0.0.0.0:`port` and the IPv6 wildcard and v4-mapped
// addresses at `port`. It reads the listener tables and asks for the tokens of those owners.
// With kAdministrator, `owners` (when given) receives the listeners' owning processes.
ListenerVerdict CheckServiceListener(uint16_t port, std::vector<uint32_t>* owners = nullptr);

}  // namespace zolvactl::client
