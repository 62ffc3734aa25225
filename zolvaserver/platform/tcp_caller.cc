#include "zolvaserver/platform/tcp_caller.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "simhost/w32/w32.h"

namespace zolva {

namespace {

constexpr uint8_t kV4MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

std::optional<TcpEndpoint> parse_v4(const std::string& host, uint16_t port) {
  TcpEndpoint e;
  if (inet_pton(AF_INET, host.c_str(), e.address.data()) != 1) return std::nullopt;
  e.port = port;
  return e;
}

// IPv6 bytes as an endpoint, taking a v4-mapped address as IPv4.
TcpEndpoint from_v6_bytes(const uint8_t* bytes, uint16_t port) {
  TcpEndpoint e;
  e.port = port;
  if (std::memcmp(bytes, kV4MappedPrefix, 12) == 0) {
    std::memcpy(e.address.data(), bytes + 12, 4);
  } else {
    e.v6 = true;
    std::memcpy(e.address.data(), bytes, 16);
  }
  return e;
}

uint16_t row_port(w32::DWORD port) {
  return ntohs(static_cast<uint16_t>(port & 0xFFFF));
}

// Rows the first read of a table has room for. Each read walks the system's whole connection
// table, so the buffer is sized from the last table read (TIME_WAIT rows pile up when a tool
// is run in a loop), with a quarter to spare, and a read that fits at once needs no second one.
constexpr size_t kMinFirstReadRows = 512;
std::atomic<size_t> first_read_rows{kMinFirstReadRows};

size_t with_room(size_t rows) {
  return std::max(kMinFirstReadRows, rows + rows / 4);
}

// The connection table of one family, or an empty buffer when it cannot be read. The table
// may grow between two calls, so the size is asked again until it fits.
std::vector<unsigned char> read_table(w32::ULONG family) {
  const size_t row =
      family == AF_INET6 ? sizeof(w32::MIB_TCP6ROW_OWNER_PID) : sizeof(w32::MIB_TCPROW_OWNER_PID);
  const size_t header = offsetof(w32::MIB_TCP6TABLE_OWNER_PID, table);
  static_assert(offsetof(w32::MIB_TCPTABLE_OWNER_PID, table) == header);
  std::vector<unsigned char> buf(header + first_read_rows.load() * row);
  for (int attempt = 0; attempt < 4; ++attempt) {
    w32::DWORD size = static_cast<w32::DWORD>(buf.size());
    w32::DWORD rc = w32::GetExtendedTcpTable(buf.data(), &size, w32::FALSE, family,
                                             w32::TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
    if (rc == w32::NO_ERROR) {
      w32::DWORD rows = 0;
      std::memcpy(&rows, buf.data(), sizeof rows);  // dwNumEntries
      first_read_rows.store(with_room(rows));
      return buf;
    }
    if (rc != w32::ERROR_INSUFFICIENT_BUFFER || size <= buf.size()) break;
    buf.resize(header + with_room((size - header) / row) * row);
  }
  return {};
}

TcpEndpoint local_end(const w32::MIB_TCPROW_OWNER_PID& r) {
  TcpEndpoint local;
  std::memcpy(local.address.data(), &r.dwLocalAddr, 4);
  local.port = row_port(r.dwLocalPort);
  return local;
}

TcpEndpoint local_end(const w32::MIB_TCP6ROW_OWNER_PID& r) {
  return from_v6_bytes(r.ucLocalAddr, row_port(r.dwLocalPort));
}

// The owner of the row of `family`'s table (`Table`) whose local end is `peer`, or 0.
template <class Table>
uint32_t owner_in_table(w32::ULONG family, const TcpEndpoint& peer, uint16_t server_port) {
  std::vector<unsigned char> buf = read_table(family);
  if (buf.empty()) return 0;
  const auto* t = reinterpret_cast<const Table*>(buf.data());
  for (w32::DWORD i = 0; i < t->dwNumEntries; ++i) {
    const auto& r = t->table[i];
    if (local_end(r) == peer && (server_port == 0 || row_port(r.dwRemotePort) == server_port))
      return r.dwOwningPid;
  }
  return 0;
}

// The owning PID of the connection whose local end is `peer`, or 0. Each table read costs a
// walk of the system's whole connection table, so the likelier one comes first: a dual-stack
// client socket, as gRPC clients make them, lists its IPv4 connection in the IPv6 table,
// v4-mapped; an IPv6 peer is never in the IPv4 table.
uint32_t owner_of(const TcpEndpoint& peer, uint16_t server_port) {
  const uint32_t pid = owner_in_table<w32::MIB_TCP6TABLE_OWNER_PID>(AF_INET6, peer, server_port);
  if (pid != 0 || peer.v6) return pid;
  return owner_in_table<w32::MIB_TCPTABLE_OWNER_PID>(AF_INET, peer, server_port);
}

// Whether the process's token is a member of BUILTIN\Administrators. CheckTokenMembership
// wants an impersonation token, so the primary token is duplicated first.
bool process_is_administrator(uint32_t pid) {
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

}  // namespace

std::optional<TcpEndpoint> parse_grpc_peer(std::string_view peer) {
  auto parse_port = [](std::string_view text) -> std::optional<uint16_t> {
    if (text.empty() || text.size() > 5) return std::nullopt;
    uint32_t v = 0;
    for (char c : text) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<uint32_t>(c - '0');
    }
    if (v == 0 || v > 65535) return std::nullopt;
    return static_cast<uint16_t>(v);
  };
  if (peer.rfind("ipv4:", 0) == 0) {
    std::string_view rest = peer.substr(5);
    size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto port = parse_port(rest.substr(colon + 1));
    if (!port) return std::nullopt;
    return parse_v4(std::string(rest.substr(0, colon)), *port);
  }
  if (peer.rfind("ipv6:[", 0) == 0) {
    std::string_view rest = peer.substr(6);
    size_t close = rest.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    auto port = parse_port(rest.substr(close + 2));
    if (!port) return std::nullopt;
    std::string host(rest.substr(0, close));
    if (host.find('%') != std::string::npos) host.resize(host.find('%'));  // a zone index
    uint8_t bytes[16];
    if (inet_pton(AF_INET6, host.c_str(), bytes) != 1) return std::nullopt;
    return from_v6_bytes(bytes, *port);
  }
  return std::nullopt;
}

TcpCaller identify_tcp_caller(const TcpEndpoint& peer, uint16_t server_port) {
  TcpCaller caller;
  caller.pid = owner_of(peer, server_port);
  if (caller.pid != 0) caller.administrator = process_is_administrator(caller.pid);
  return caller;
}

}  // namespace zolva
