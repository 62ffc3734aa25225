#include "zolvactl/client/listener_check.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <type_traits>
#include <vector>

#include "simhost/w32/w32.h"

namespace zolvactl::client {
namespace {

constexpr uint8_t kV4Mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

uint16_t row_port(w32::DWORD port) {
  return ntohs(static_cast<uint16_t>(port & 0xFFFF));
}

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

// The listener table of one family, or an empty buffer when it cannot be read.
std::vector<unsigned char> read_listeners(w32::ULONG family) {
  std::vector<unsigned char> buf(4096);
  for (int attempt = 0; attempt < 4; ++attempt) {
    w32::DWORD size = static_cast<w32::DWORD>(buf.size());
    w32::DWORD rc = w32::GetExtendedTcpTable(buf.data(), &size, w32::FALSE, family,
                                             w32::TCP_TABLE_OWNER_PID_LISTENER, 0);
    if (rc == w32::NO_ERROR) return buf;
    if (rc != w32::ERROR_INSUFFICIENT_BUFFER || size <= buf.size()) break;
    buf.resize(size + size / 4);
  }
  return {};
}

// The owners of the listeners of `family` (`Table`) that take connections to 127.0.0.1:port,
// into `owners` (0 for one whose owner cannot be told). False when the table cannot be read.
template <class Table>
bool listener_owners(w32::ULONG family, uint16_t port, std::vector<uint32_t>& owners) {
  std::vector<unsigned char> buf = read_listeners(family);
  if (buf.empty()) return false;
  const auto* t = reinterpret_cast<const Table*>(buf.data());
  for (w32::DWORD i = 0; i < t->dwNumEntries; ++i) {
    const auto& r = t->table[i];
    if (row_port(r.dwLocalPort) != port) continue;
    bool reaches = false;
    if constexpr (std::is_same_v<Table, w32::MIB_TCP6TABLE_OWNER_PID>) {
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

bool ProcessIsAdministrator(uint32_t pid) {
  w32::HANDLE process = w32::OpenProcess(w32::PROCESS_QUERY_LIMITED_INFORMATION, w32::FALSE, pid);
  if (!process) return false;
  bool member = false;
  w32::HANDLE token = nullptr;
  if (w32::OpenProcessToken(process, w32::TOKEN_QUERY | w32::TOKEN_DUPLICATE, &token)) {
    w32::HANDLE identification = nullptr;
    if (w32::DuplicateToken(token, w32::SecurityIdentification, &identification)) {
      w32::PSID admins = nullptr;
      if (w32::AllocateAndInitializeSid(&w32::SECURITY_NT_AUTHORITY, 2,
                                        w32::SECURITY_BUILTIN_DOMAIN_RID,
                                        w32::DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &admins)) {
        w32::BOOL is_member = w32::FALSE;
        member = w32::CheckTokenMembership(identification, admins, &is_member) && is_member;
        w32::FreeSid(admins);
      }
      w32::CloseHandle(identification);
    }
    w32::CloseHandle(token);
  }
  w32::CloseHandle(process);
  return member;
}

ListenerVerdict CheckServiceListener(uint16_t port) {
  std::vector<uint32_t> owners;
  const bool v4 = listener_owners<w32::MIB_TCPTABLE_OWNER_PID>(AF_INET, port, owners);
  const bool v6 = listener_owners<w32::MIB_TCP6TABLE_OWNER_PID>(AF_INET6, port, owners);
  if (!v4 || !v6) owners.push_back(0);  // an unreadable table may hide a listener
  if (owners.empty()) return ListenerVerdict::kNone;
  std::sort(owners.begin(), owners.end());
  owners.erase(std::unique(owners.begin(), owners.end()), owners.end());
  bool unknown = false;
  for (uint32_t pid : owners) {
    if (pid == 0) {
      unknown = true;
    } else if (!ProcessIsAdministrator(pid)) {
      return ListenerVerdict::kOther;
    }
  }
  if (!unknown) return ListenerVerdict::kAdministrator;
  return ProcessIsAdministrator(w32::GetCurrentProcessId()) ? ListenerVerdict::kOther
                                                            : ListenerVerdict::kNoRights;
}

}  // namespace zolvactl::client
