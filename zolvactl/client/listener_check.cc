#include "zolvactl/client/listener_check.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <thread>
#include <type_traits>
#include <vector>

#include "w32/w32.h"

namespace zolvactl::client {
namespace {

constexpr uint8_t kV4Mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
constexpr uint8_t kLoopback[4] = {127, 0, 0, 1};

// Whether an IPv4 listening address takes connections to 127.0.0.1: itself or the wildcard.
bool reaches_loopback_v4(const uint8_t* address) {
  static const uint8_t any[4] = {0, 0, 0, 0};
  return std::memcmp(address, kLoopback, 4) == 0 || std::memcmp(address, any, 4) == 0;
}

bool is_v6_wildcard(const uint8_t* address) {
  static const uint8_t any[16] = {};
  return std::memcmp(address, any, 16) == 0;
}

// What the listener rows of one family at a port say.
struct Listeners {
  std::vector<uint32_t> owners;  // of those that take the connection (0: cannot be told)
  bool maybe = false;            // an IPv6 wildcard listener, which takes it if dual-stack
};

// The owners of the listeners of one family (`Row`) at `port` that take connections to
// 127.0.0.1:port (an IPv6 one: a v4-mapped form of those addresses), into `found`. False when
// the table cannot be read.
template <class Row>
bool listener_owners(uint16_t port, Listeners& found) {
  std::vector<Row> rows;
  if (w32::tcp_listeners_at_port(port, rows) != w32::NO_ERROR) return false;
  for (const Row& r : rows) {
    bool reaches = false;
    if constexpr (std::is_same_v<Row, w32::MIB_TCP6ROW_OWNER_PID>) {
      if (is_v6_wildcard(r.ucLocalAddr)) {
        found.maybe = true;
        continue;
      }
      reaches =
          std::memcmp(r.ucLocalAddr, kV4Mapped, 12) == 0 && reaches_loopback_v4(r.ucLocalAddr + 12);
    } else {
      uint8_t address[4];
      std::memcpy(address, &r.dwLocalAddr, 4);
      reaches = reaches_loopback_v4(address);
    }
    if (reaches) found.owners.push_back(r.dwOwningPid);
  }
  return true;
}

// Whether a row's local and remote addresses are both 127.0.0.1 (IPv6: v4-mapped).
bool loopback_row(const w32::MIB_TCPROW_OWNER_PID& r) {
  return std::memcmp(&r.dwLocalAddr, kLoopback, 4) == 0 &&
         std::memcmp(&r.dwRemoteAddr, kLoopback, 4) == 0;
}

bool loopback_row(const w32::MIB_TCP6ROW_OWNER_PID& r) {
  auto mapped_loopback = [](const uint8_t* a) {
    return std::memcmp(a, kV4Mapped, 12) == 0 && std::memcmp(a + 12, kLoopback, 4) == 0;
  };
  return mapped_loopback(r.ucLocalAddr) && mapped_loopback(r.ucRemoteAddr);
}

// The owners of the rows of one family that are the server's end of the connection, into
// `owners` (0: not told); false when the table cannot be read.
template <class Row>
bool peer_owners(uint16_t server_port, uint16_t local_port, std::vector<uint32_t>& owners) {
  std::vector<Row> rows;
  if (w32::tcp_connections_at_ports(server_port, local_port, rows) != w32::NO_ERROR) return false;
  // Only an open connection: rows of earlier ones from the same port linger (TIME_WAIT).
  for (const Row& r : rows) {
    if (r.dwState == w32::MIB_TCP_STATE_ESTAB && loopback_row(r)) owners.push_back(r.dwOwningPid);
  }
  return true;
}

bool tool_is_administrator() {
  return w32::process_is_administrator(w32::GetCurrentProcessId());
}

}  // namespace

ListenerVerdict CheckServiceListener(uint16_t port, std::vector<uint32_t>* owners_out) {
  Listeners found;
  const bool v4 = listener_owners<w32::MIB_TCPROW_OWNER_PID>(port, found);
  const bool v6 = listener_owners<w32::MIB_TCP6ROW_OWNER_PID>(port, found);
  std::vector<uint32_t>& owners = found.owners;
  if (!v4 || !v6) owners.push_back(0);  // an unreadable table may hide a listener
  if (owners.empty() && !found.maybe) return ListenerVerdict::kNone;
  std::sort(owners.begin(), owners.end());
  owners.erase(std::unique(owners.begin(), owners.end()), owners.end());
  bool unknown = false;
  for (uint32_t pid : owners) {
    if (pid == 0) {
      unknown = true;
    } else if (!w32::process_is_administrator(pid)) {
      return ListenerVerdict::kOther;
    }
  }
  if (!unknown) {
    if (owners_out) *owners_out = owners;
    return ListenerVerdict::kAdministrator;
  }
  return tool_is_administrator() ? ListenerVerdict::kOther : ListenerVerdict::kNoRights;
}

ConnectionPeer CheckConnectionPeer(uint16_t server_port, uint16_t local_port,
                                   std::chrono::steady_clock::time_point deadline) {
  auto wait = std::chrono::milliseconds(1);
  while (true) {
    std::vector<uint32_t> owners;
    const bool v4 = peer_owners<w32::MIB_TCPROW_OWNER_PID>(server_port, local_port, owners);
    const bool v6 = peer_owners<w32::MIB_TCP6ROW_OWNER_PID>(server_port, local_port, owners);
    if (owners.empty() && v4 && v6) return {PeerVerdict::kGone, 0};
    std::sort(owners.begin(), owners.end());
    owners.erase(std::unique(owners.begin(), owners.end()), owners.end());
    // One connection has one other end: one owner decides.
    if (v4 && v6 && owners.size() == 1 && owners[0] != 0) {
      return w32::process_is_administrator(owners[0])
                 ? ConnectionPeer{PeerVerdict::kAdministrator, owners[0]}
                 : ConnectionPeer{PeerVerdict::kOther, 0};
    }
    if (owners.size() > 1 && owners[0] != 0) return {PeerVerdict::kOther, 0};
    // Not accepted yet (no owner so far), or a table unreadable this time.
    if (std::chrono::steady_clock::now() + wait > deadline) break;
    std::this_thread::sleep_for(wait);
    wait = std::min(wait * 2, std::chrono::milliseconds(50));
  }
  return tool_is_administrator() ? ConnectionPeer{PeerVerdict::kOther, 0}
                                 : ConnectionPeer{PeerVerdict::kNoRights, 0};
}

}  // namespace zolvactl::client
