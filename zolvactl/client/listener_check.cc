#include "zolvactl/client/listener_check.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <type_traits>
#include <vector>

#include "w32/w32.h"

namespace zolvactl::client {
namespace {

constexpr uint8_t kV4Mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

// Whether an IPv4 listening address takes connections to 127.0.0.1: itself or the wildcard.
bool reaches_loopback_v4(const uint8_t* address) {
  static const uint8_t loopback[4] = {127, 0, 0, 1}, any[4] = {0, 0, 0, 0};
  return std::memcmp(address, loopback, 4) == 0 || std::memcmp(address, any, 4) == 0;
}

// The same for IPv6 listeners: the wildcard (a dual-stack socket takes IPv4 connections too;
// the table does not say whether a socket is IPv6-only, so every one counts) and the
// v4-mapped forms of the IPv4 ones.
bool reaches_loopback_v6(const uint8_t* address) {
  static const uint8_t any[16] = {};
  if (std::memcmp(address, any, 16) == 0) return true;
  return std::memcmp(address, kV4Mapped, 12) == 0 && reaches_loopback_v4(address + 12);
}

// The owners of the listeners of one family (`Row`) at `port` that take connections to
// 127.0.0.1:port, into `owners` (0 for one whose owner cannot be told). False when the table
// cannot be read.
template <class Row>
bool listener_owners(uint16_t port, std::vector<uint32_t>& owners) {
  std::vector<Row> rows;
  if (w32::tcp_listeners_at_port(port, rows) != w32::NO_ERROR) return false;
  for (const Row& r : rows) {
    bool reaches = false;
    if constexpr (std::is_same_v<Row, w32::MIB_TCP6ROW_OWNER_PID>) {
      reaches = reaches_loopback_v6(r.ucLocalAddr);
    } else {
      uint8_t address[4];
      std::memcpy(address, &r.dwLocalAddr, 4);
      reaches = reaches_loopback_v4(address);
    }
    if (reaches) owners.push_back(r.dwOwningPid);
  }
  return true;
}

}  // namespace

ListenerVerdict CheckServiceListener(uint16_t port, std::vector<uint32_t>* owners_out) {
  std::vector<uint32_t> owners;
  const bool v4 = listener_owners<w32::MIB_TCPROW_OWNER_PID>(port, owners);
  const bool v6 = listener_owners<w32::MIB_TCP6ROW_OWNER_PID>(port, owners);
  if (!v4 || !v6) owners.push_back(0);  // an unreadable table may hide a listener
  if (owners.empty()) return ListenerVerdict::kNone;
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
  return w32::process_is_administrator(w32::GetCurrentProcessId()) ? ListenerVerdict::kOther
                                                                   : ListenerVerdict::kNoRights;
}

}  // namespace zolvactl::client
