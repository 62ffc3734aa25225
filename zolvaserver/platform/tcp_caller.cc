#include "zolvaserver/platform/tcp_caller.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <string>
#include <unordered_map>
#include <vector>

#include "w32/w32.h"

namespace zolva {

namespace {

constexpr uint8_t kV4MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

constexpr int kNotHex = -1;

// The value of a hexadecimal digit, kNotHex for any other character.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return kNotHex;
}

// Dotted IPv4 text ("127.0.0.1") as its 4 bytes: exactly four decimal parts of 0 to 255,
// without leading zeros, and nothing else.
bool parse_ipv4_text(std::string_view text, uint8_t* out) {
  size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0 && (i >= text.size() || text[i++] != '.')) return false;
    const size_t start = i;
    unsigned value = 0;
    while (i < text.size() && is_digit(text[i])) {
      if (i > start && value == 0) return false;  // a leading zero
      value = value * 10 + static_cast<unsigned>(text[i++] - '0');
      if (value > 255) return false;
    }
    if (i == start) return false;
    out[part] = static_cast<uint8_t>(value);
  }
  return i == text.size();
}

// IPv6 text (RFC 4291 section 2.2: eight groups of 1 to 4 hex digits, "::" once for a run of
// zero groups, the last 32 bits possibly in dotted IPv4 form) as its 16 bytes.
bool parse_ipv6_text(std::string_view text, uint8_t* out) {
  uint8_t bytes[16] = {};
  size_t filled = 0;  // bytes of groups read
  int gap = -1;       // where "::" stands, in bytes
  size_t i = 0;
  if (text.substr(0, 2) == "::") {
    gap = 0;
    i = 2;
  }
  while (i < text.size()) {
    const size_t stop = std::min(text.find(':', i), text.size());
    const std::string_view piece = text.substr(i, stop - i);
    if (piece.find('.') != std::string_view::npos) {  // the IPv4 tail ends the text
      if (stop != text.size() || filled > 12 || !parse_ipv4_text(piece, bytes + filled))
        return false;
      filled += 4;
      break;
    }
    if (piece.empty() || piece.size() > 4 || filled > 14) return false;
    unsigned group = 0;
    for (char c : piece) {
      const int v = hex_value(c);
      if (v < 0) return false;
      group = group * 16 + static_cast<unsigned>(v);
    }
    bytes[filled++] = static_cast<uint8_t>(group >> 8);
    bytes[filled++] = static_cast<uint8_t>(group & 0xFF);
    if (stop == text.size()) break;
    i = stop + 1;
    if (i == text.size()) return false;  // a single colon at the end
    if (text[i] == ':') {
      if (gap >= 0) return false;  // "::" twice
      gap = static_cast<int>(filled);
      ++i;
    }
  }
  if (gap < 0) {
    if (filled != 16) return false;
  } else {
    if (filled == 16) return false;  // "::" must stand for at least one group
    const size_t tail = filled - static_cast<size_t>(gap);
    std::memmove(bytes + 16 - tail, bytes + gap, tail);
    std::memset(bytes + gap, 0, 16 - tail - static_cast<size_t>(gap));
  }
  std::memcpy(out, bytes, 16);
  return true;
}

std::optional<TcpEndpoint> parse_v4(const std::string& host, uint16_t port) {
  TcpEndpoint e;
  if (!parse_ipv4_text(host, e.address.data())) return std::nullopt;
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

// A table row's port: network order in the low 16 bits of its DWORD.
uint16_t row_port(w32::DWORD port) {
  const auto net = static_cast<uint16_t>(port & 0xFFFF);
  uint8_t b[2];
  std::memcpy(b, &net, 2);
  return static_cast<uint16_t>(b[0] << 8 | b[1]);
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
  const size_t row = family == w32::AF_INET6 ? sizeof(w32::MIB_TCP6ROW_OWNER_PID)
                                             : sizeof(w32::MIB_TCPROW_OWNER_PID);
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

// A state of a table row as netstat names it.
const char* state_name(w32::DWORD state) {
  static const char* const names[] = {
      "?",         "CLOSED",     "LISTEN",  "SYN_SENT", "SYN_RCVD",  "ESTABLISHED", "FIN_WAIT1",
      "FIN_WAIT2", "CLOSE_WAIT", "CLOSING", "LAST_ACK", "TIME_WAIT", "DELETE_TCB"};
  return state < std::size(names) ? names[state] : "?";
}

// What the table reads said of one peer: the owner of its rows, or why there is none.
struct PeerRows {
  uint32_t owner = 0;
  uint32_t other_owner = 0;  // a second owning process of rows of the peer: nothing decides
  std::string seen;          // what each read saw, for a peer left without owner
  bool decided() const { return owner != 0 && other_owner == 0; }
};

// An endpoint as a map key.
std::string endpoint_key(const TcpEndpoint& e) {
  std::string key(reinterpret_cast<const char*>(e.address.data()), e.address.size());
  key += static_cast<char>(e.v6);
  key += static_cast<char>(e.port >> 8);
  key += static_cast<char>(e.port & 0xFF);
  return key;
}

// Reads `family`'s table (`Table`) and adds its rows to the peers listed in `wanted` (indices
// into `peers` and `found`): every row whose local end is the peer and whose remote port is
// `server_port` (any when 0). Rows without an owning process (TIME_WAIT rows of earlier
// connections from the same port, sockets whose creator has gone) only add to `seen`.
template <class Table>
void scan_table(w32::ULONG family, const std::vector<TcpEndpoint>& peers,
                const std::vector<size_t>& wanted, uint16_t server_port,
                std::vector<PeerRows>& found) {
  const char* name = family == w32::AF_INET6 ? "IPv6" : "IPv4";
  std::vector<unsigned char> buf = read_table(family);
  if (buf.empty()) {
    for (size_t i : wanted) found[i].seen += fmt::format("{} table unreadable; ", name);
    return;
  }
  std::unordered_map<std::string, std::vector<size_t>> index;
  for (size_t i : wanted) index[endpoint_key(peers[i])].push_back(i);
  std::vector<std::string> unowned(peers.size());
  std::vector<size_t> matches(peers.size());
  const auto* t = reinterpret_cast<const Table*>(buf.data());
  for (w32::DWORD r = 0; r < t->dwNumEntries; ++r) {
    const auto& row = t->table[r];
    if (server_port != 0 && row_port(row.dwRemotePort) != server_port) continue;
    auto it = index.find(endpoint_key(local_end(row)));
    if (it == index.end()) continue;
    for (size_t i : it->second) {
      ++matches[i];
      PeerRows& p = found[i];
      if (row.dwOwningPid == 0) {
        unowned[i] += unowned[i].empty() ? "" : ", ";
        unowned[i] += state_name(row.dwState);
      } else if (p.owner == 0) {
        p.owner = row.dwOwningPid;
      } else if (p.owner != row.dwOwningPid) {
        p.other_owner = row.dwOwningPid;
      }
    }
  }
  for (size_t i : wanted) {
    found[i].seen +=
        fmt::format("{} table of {} rows: {} of the peer", name, t->dwNumEntries, matches[i]);
    if (!unowned[i].empty()) found[i].seen += " (without owner: " + unowned[i] + ")";
    found[i].seen += "; ";
  }
}

// The owners of `peers`' connections. Each table read costs a walk of the system's whole
// connection table, so the likelier one comes first: a dual-stack client socket, as gRPC
// clients make them, lists its IPv4 connection in the IPv6 table, v4-mapped; an IPv6 peer is
// never in the IPv4 table. A table read while connections come and go may miss a row (the
// kernel lists the table a page at a time and resumes by position), so peers found in neither
// table are looked for once more.
std::vector<PeerRows> owners_of(const std::vector<TcpEndpoint>& peers, uint16_t server_port) {
  std::vector<PeerRows> found(peers.size());
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::vector<size_t> wanted;
    for (size_t i = 0; i < peers.size(); ++i)
      if (found[i].owner == 0) wanted.push_back(i);
    if (wanted.empty()) break;
    if (attempt > 0)
      for (size_t i : wanted) found[i].seen += "read again: ";
    scan_table<w32::MIB_TCP6TABLE_OWNER_PID>(w32::AF_INET6, peers, wanted, server_port, found);
    wanted.erase(std::remove_if(wanted.begin(), wanted.end(),
                                [&](size_t i) { return found[i].owner != 0 || peers[i].v6; }),
                 wanted.end());
    if (!wanted.empty())
      scan_table<w32::MIB_TCPTABLE_OWNER_PID>(w32::AF_INET, peers, wanted, server_port, found);
  }
  return found;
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
    if (!parse_ipv6_text(host, bytes)) return std::nullopt;
    return from_v6_bytes(bytes, *port);
  }
  return std::nullopt;
}

std::vector<TcpCaller> identify_tcp_callers(const std::vector<TcpEndpoint>& peers,
                                            uint16_t server_port) {
  const std::vector<PeerRows> found = owners_of(peers, server_port);
  std::vector<TcpCaller> callers(peers.size());
  std::unordered_map<uint32_t, bool> administrators;  // one token check per process
  for (size_t i = 0; i < peers.size(); ++i) {
    const PeerRows& p = found[i];
    TcpCaller& caller = callers[i];
    if (!p.decided()) {
      caller.seen = p.seen;
      if (p.other_owner != 0)
        caller.seen += fmt::format("rows of two processes (PID: {}, {})", p.owner, p.other_owner);
      while (!caller.seen.empty() && (caller.seen.back() == ' ' || caller.seen.back() == ';'))
        caller.seen.pop_back();
      continue;
    }
    caller.pid = p.owner;
    auto known = administrators.find(p.owner);
    if (known == administrators.end())
      known = administrators.emplace(p.owner, w32::process_is_administrator(p.owner)).first;
    caller.administrator = known->second;
  }
  return callers;
}

TcpCaller identify_tcp_caller(const TcpEndpoint& peer, uint16_t server_port) {
  return identify_tcp_callers({peer}, server_port).front();
}

}  // namespace zolva
