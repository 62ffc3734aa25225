#include "w32/security.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "simhost/machine/live_mark.h"
#include "simhost/w32/internal.h"

namespace w32 {

namespace {

// The families of security.h, taken where no macro of the Linux socket headers stands in for
// them (sources compiled in one batch with this one may have included those headers first).
#pragma push_macro("AF_INET")
#pragma push_macro("AF_INET6")
#undef AF_INET
#undef AF_INET6
constexpr ULONG kFamilyV4 = AF_INET, kFamilyV6 = AF_INET6;
#pragma pop_macro("AF_INET6")
#pragma pop_macro("AF_INET")

// One line of /proc/net/tcp(6), decoded. Addresses as the kernel prints them: 32-bit words
// in host order, each holding four bytes of the address in network order.
struct ProcTcpRow {
  std::array<UCHAR, 16> local{};
  std::array<UCHAR, 16> remote{};
  uint16_t local_port = 0;
  uint16_t remote_port = 0;
  DWORD state = 0;
  uint32_t uid = 0;  // the creator's: set when the socket was made, never changed
  unsigned long inode = 0;
};

// A whole hexadecimal or decimal field, as the kernel prints them.
template <class T>
bool parse_number(std::string_view text, T& out, int base) {
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, out, base);
  return !text.empty() && error == std::errc() && stop == end;
}

// "0100007F:C350" -> address bytes and port.
bool parse_endpoint(std::string_view text, size_t bytes, std::array<UCHAR, 16>& address,
                    uint16_t& port) {
  if (text.size() <= bytes * 2 || text[bytes * 2] != ':') return false;
  for (size_t word = 0; word < bytes / 4; ++word) {
    uint32_t v = 0;
    if (!parse_number(text.substr(word * 8, 8), v, 16)) return false;
    std::memcpy(address.data() + word * 4, &v, 4);
  }
  return parse_number(text.substr(bytes * 2 + 1), port, 16);
}

// One row: "sl local remote st tx:rx tr:when retrnsmt uid timeout inode ..."; nothing for a
// line of another form (the heading).
std::optional<ProcTcpRow> parse_proc_tcp_row(std::string_view line, bool v6) {
  std::string_view fields[10];
  size_t pos = 0;
  for (std::string_view& field : fields) {
    pos = line.find_first_not_of(' ', pos);
    if (pos == std::string_view::npos) return std::nullopt;
    const size_t stop = std::min(line.find(' ', pos), line.size());
    field = line.substr(pos, stop - pos);
    pos = stop;
  }
  const size_t bytes = v6 ? 16 : 4;
  ProcTcpRow row;
  if (!parse_endpoint(fields[1], bytes, row.local, row.local_port) ||
      !parse_endpoint(fields[2], bytes, row.remote, row.remote_port) ||
      !parse_number(fields[3], row.state, 16) || !parse_number(fields[7], row.uid, 10) ||
      !parse_number(fields[9], row.inode, 10))
    return std::nullopt;
  return row;
}

// The whole text of a /proc file: the kernel gives a page or so per read, and the table is
// built anew by each read of it, so it is read once, in as few calls as it takes.
std::string read_proc_text(const char* path) {
  std::string text;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char chunk[16384];
  while (true) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  close(fd);
  return text;
}

std::vector<ProcTcpRow> read_proc_tcp(bool v6) {
  const std::string text = read_proc_text(v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
  std::vector<ProcTcpRow> rows;
  std::string_view rest(text);
  while (!rest.empty()) {
    const size_t end = std::min(rest.find('\n'), rest.size());
    if (auto row = parse_proc_tcp_row(rest.substr(0, end), v6)) rows.push_back(*row);
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return rows;
}

// Linux TCP states (include/net/tcp_states.h) as MIB_TCP_STATE values.
DWORD mib_state(DWORD linux_state) {
  switch (linux_state) {
    case 1:
      return MIB_TCP_STATE_ESTAB;  // ESTABLISHED
    case 2:
      return 3;  // SYN_SENT
    case 3:
      return 4;  // SYN_RECV
    case 4:
      return 6;  // FIN_WAIT1
    case 5:
      return 7;  // FIN_WAIT2
    case 6:
      return 11;  // TIME_WAIT
    case 7:
      return 1;  // CLOSE -> CLOSED
    case 8:
      return 8;  // CLOSE_WAIT
    case 9:
      return 10;  // LAST_ACK
    case 10:
      return MIB_TCP_STATE_LISTEN;
    case 11:
      return 9;  // CLOSING
    default:
      return 1;
  }
}

bool is_pid_name(const char* name) {
  if (!*name) return false;
  for (const char* c = name; *c; ++c)
    if (*c < '0' || *c > '9') return false;
  return true;
}

// A process's user ids (/proc/PID/status "Uid:" real, effective, ...); none when the process
// has ended or is a zombie.
struct ProcessIds {
  long real = -1;
  long effective = -1;
};
std::optional<ProcessIds> process_ids(DWORD pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("State:", 0) == 0 && line.find("(zombie)") != std::string::npos)
      return std::nullopt;
    if (line.rfind("Uid:", 0) == 0) {
      std::istringstream fields(line.substr(4));
      ProcessIds ids;
      if (fields >> ids.real >> ids.effective) return ids;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Whether `pid` runs with the identity `uid`: its effective uid is the socket's creator's. A
// socket's uid is the fs uid of the process that made it, fixed at creation; a process that
// only inherited the descriptor under another identity (a set-uid program started with it, a
// descriptor passed to another user's process) is not its creator. Answers are kept for one
// search (`known`).
bool runs_as(DWORD pid, uint32_t uid, std::map<DWORD, long>& known) {
  auto it = known.find(pid);
  if (it == known.end()) {
    const auto ids = process_ids(pid);
    it = known.emplace(pid, ids ? ids->effective : -1).first;
  }
  return it->second >= 0 && static_cast<uint32_t>(it->second) == uid;
}

// The wanted sockets (inode -> creator's uid) that one process's descriptors hold and that
// it may have made (it runs as the socket's uid), into `owners`.
void scan_process_fds(const char* pid_name, const std::map<unsigned long, uint32_t>& wanted,
                      std::map<unsigned long, DWORD>& owners, std::map<DWORD, long>& known) {
  std::string fd_dir = std::string("/proc/") + pid_name + "/fd";
  std::unique_ptr<DIR, int (*)(DIR*)> fds(opendir(fd_dir.c_str()), closedir);
  if (!fds) return;
  const auto pid = static_cast<DWORD>(std::strtoul(pid_name, nullptr, 10));
  while (dirent* f = readdir(fds.get())) {
    if (f->d_name[0] == '.') continue;
    char target[64];
    ssize_t n = readlinkat(dirfd(fds.get()), f->d_name, target, sizeof target - 1);
    if (n <= 8) continue;
    target[n] = '\0';
    if (std::strncmp(target, "socket:[", 8) != 0) continue;
    unsigned long inode = std::strtoul(target + 8, nullptr, 10);
    auto w = wanted.find(inode);
    if (w != wanted.end() && !owners.count(inode) && runs_as(pid, w->second, known))
      owners.emplace(inode, pid);
  }
}

// The process id the system gave last (/proc/loadavg's last field); none when it cannot be read.
std::optional<unsigned long> last_pid() {
  const int fd = open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[128];
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return std::nullopt;
  std::string_view line(text, size_t(n));
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.remove_suffix(1);
  unsigned long pid = 0;
  if (!parse_number(line.substr(line.rfind(' ') + 1), pid, 10)) return std::nullopt;
  return pid;
}

// `pids` from the newest process down: the system gives ids upwards and starts again from the
// bottom past its largest (a busy machine wraps within minutes), so the newest are those just
// below the id given last, then the largest ids. Only the order of a search: every id stays.
void newest_first(std::vector<unsigned long>& pids) {
  std::sort(pids.rbegin(), pids.rend());
  if (const auto last = last_pid())
    std::stable_partition(pids.begin(), pids.end(), [&](unsigned long p) { return p <= *last; });
}

// The machine's own processes (those its run folder's live marks name: the service) moved to
// the front of `pids`, in their order: a listener's owner is usually one of them, and older than
// most processes. Only the order of a search, as newest_first.
void machine_processes_first(std::vector<unsigned long>& pids) {
  std::vector<unsigned long> marked = simhost::mark_pids(simhost::Machine::selected_root());
  if (marked.empty()) return;
  std::sort(marked.begin(), marked.end());
  std::stable_partition(pids.begin(), pids.end(), [&](unsigned long p) {
    return std::binary_search(marked.begin(), marked.end(), p);
  });
}

// Owners found by earlier tables: a socket keeps its inode and its creator for its whole life,
// so an owner is looked for once per socket, and taken again only while it still runs as the
// socket's creator (a process may take another identity later, by a set-uid program). A
// socket no visible process of its creator's identity holds is looked for again after
// kRetryUnowned (its descriptor may not have been installed yet).
constexpr auto kRetryUnowned = std::chrono::seconds(1);
struct KnownOwner {
  DWORD pid = 0;
  uint32_t uid = 0;
};
struct OwnerCache {
  std::mutex mutex;
  std::map<unsigned long, KnownOwner> owners;                              // guarded by mutex
  std::map<unsigned long, std::chrono::steady_clock::time_point> unowned;  // guarded by mutex
};
// One per family: each table forgets the sockets gone from it, not those of the other one.
OwnerCache& owner_cache(bool v6) {
  static OwnerCache* caches = new OwnerCache[2];  // never destroyed: tables may be read at exit
  return caches[v6 ? 1 : 0];
}

// The owning process of each wanted socket (inode -> the uid column of its row) of one
// family's table (`v6`): the socket's creator, as Windows names the process that made a
// socket, whatever inherited it later. Here that is a process holding the socket whose
// identity is the creator's (runs_as); a socket held only under other identities has no owner
// that can be told, and stays out of the map, as do sockets nobody visible holds. Unknown
// sockets are looked for in this process first, then in the machine's own processes (a
// listener's owner), then from the newest process down (a connection's client is usually young;
// newest_first), ending once every one is found. `whole_table`: `wanted`
// is every socket of the table, so the cache forgets the others (gone from it); a search for a
// few rows of it keeps them.
std::map<unsigned long, DWORD> socket_owners(const std::map<unsigned long, uint32_t>& wanted,
                                             bool v6, bool whole_table) {
  OwnerCache& cache = owner_cache(v6);
  const auto now = std::chrono::steady_clock::now();
  std::map<unsigned long, DWORD> owners;
  std::map<unsigned long, uint32_t> unknown;
  std::map<DWORD, long> known;  // effective uids read by this search
  std::vector<std::pair<unsigned long, KnownOwner>> cached;
  {
    std::lock_guard<std::mutex> lock(cache.mutex);
    // Sockets gone from the table are forgotten.
    if (whole_table)
      std::erase_if(cache.owners, [&](const auto& e) { return !wanted.count(e.first); });
    std::erase_if(cache.unowned, [&](const auto& e) {
      return (whole_table && !wanted.count(e.first)) || e.second <= now;
    });
    for (const auto& [inode, uid] : wanted) {
      if (auto it = cache.owners.find(inode); it != cache.owners.end() && it->second.uid == uid) {
        cached.emplace_back(inode, it->second);
      } else if (!cache.unowned.count(inode)) {
        unknown.emplace(inode, uid);
      }
    }
  }
  // A known owner still counts while it runs as the creator; otherwise it is looked for anew.
  for (const auto& [inode, owner] : cached) {
    if (runs_as(owner.pid, owner.uid, known)) {
      owners.emplace(inode, owner.pid);
    } else {
      unknown.emplace(inode, owner.uid);
    }
  }
  if (unknown.empty()) return owners;
  std::map<unsigned long, DWORD> found;
  const std::string self = std::to_string(getpid());
  scan_process_fds(self.c_str(), unknown, found, known);
  if (found.size() < unknown.size()) {
    std::vector<unsigned long> pids;
    if (std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir); proc) {
      while (dirent* p = readdir(proc.get()))
        if (is_pid_name(p->d_name)) pids.push_back(std::strtoul(p->d_name, nullptr, 10));
    }
    newest_first(pids);
    machine_processes_first(pids);
    for (unsigned long pid : pids) {
      if (std::to_string(pid) == self) continue;
      scan_process_fds(std::to_string(pid).c_str(), unknown, found, known);
      if (found.size() == unknown.size()) break;
    }
  }
  std::lock_guard<std::mutex> lock(cache.mutex);
  for (const auto& [inode, uid] : unknown) {
    cache.owners.erase(inode);
    if (auto it = found.find(inode); it != found.end()) {
      cache.owners[inode] = KnownOwner{it->second, uid};
      owners.emplace(inode, it->second);
    } else {
      cache.unowned[inode] = now + kRetryUnowned;
    }
  }
  return owners;
}

bool class_wanted(TCP_TABLE_CLASS table_class, DWORD linux_state) {
  bool listening = linux_state == 10;
  switch (table_class) {
    case TCP_TABLE_OWNER_PID_LISTENER:
      return listening;
    case TCP_TABLE_OWNER_PID_CONNECTIONS:
      return !listening;
    default:
      return true;
  }
}

// A port as a table row keeps it: network order in the low 16 bits.
DWORD port_dword(uint16_t port) {
  return static_cast<DWORD>(static_cast<uint16_t>((port >> 8) | (port << 8)));
}

class ProcessObject : public detail::Object {
 public:
  explicit ProcessObject(DWORD pid) : pid(pid) {}
  const char* kind() const override { return "os_process"; }
  const DWORD pid;
};

class TokenObject : public detail::Object {
 public:
  TokenObject(ProcessIds ids, bool impersonation, DWORD access)
      : ids(ids), impersonation(impersonation), access(access) {}
  const char* kind() const override { return "token"; }
  const ProcessIds ids;
  const bool impersonation;
  const DWORD access;
};

// A SID in its Windows layout: revision, sub-authority count, the 6-byte authority, then the
// sub-authorities.
struct SidBytes {
  BYTE Revision;
  BYTE SubAuthorityCount;
  SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
  DWORD SubAuthority[8];
};
static_assert(offsetof(SidBytes, SubAuthority) == 8);

bool is_administrators(const SidBytes* sid) {
  return sid->Revision == 1 && sid->SubAuthorityCount == 2 &&
         std::memcmp(sid->IdentifierAuthority.Value, SECURITY_NT_AUTHORITY.Value, 6) == 0 &&
         sid->SubAuthority[0] == SECURITY_BUILTIN_DOMAIN_RID &&
         sid->SubAuthority[1] == DOMAIN_ALIAS_RID_ADMINS;
}

// A row of the caller's table from a row read and the owners found (none: owning PID 0).
template <class Row>
Row table_row(const ProcTcpRow& r, const std::map<unsigned long, DWORD>& owners) {
  Row row{};
  if constexpr (std::is_same_v<Row, MIB_TCP6ROW_OWNER_PID>) {
    std::memcpy(row.ucLocalAddr, r.local.data(), 16);
    std::memcpy(row.ucRemoteAddr, r.remote.data(), 16);
  } else {
    std::memcpy(&row.dwLocalAddr, r.local.data(), 4);
    std::memcpy(&row.dwRemoteAddr, r.remote.data(), 4);
  }
  row.dwLocalPort = port_dword(r.local_port);
  row.dwRemotePort = port_dword(r.remote_port);
  row.dwState = mib_state(r.state);
  auto owner = owners.find(r.inode);
  row.dwOwningPid = owner == owners.end() ? 0 : owner->second;
  return row;
}

// The owners of the sockets of `rows` (a whole table of one family, or a few rows of it).
std::map<unsigned long, DWORD> row_owners(const std::vector<ProcTcpRow>& rows, bool v6,
                                          bool whole_table) {
  std::map<unsigned long, uint32_t> sockets;  // inode -> the creator's uid
  for (const ProcTcpRow& r : rows)
    if (r.inode != 0) sockets.emplace(r.inode, r.uid);
  return socket_owners(sockets, v6, whole_table);
}

// The table of one family (`Table` of `Row`s) from the rows read, into the caller's buffer. The
// owners are looked up only when the buffer can take the table.
template <class Table, class Row>
DWORD answer_table(const std::vector<ProcTcpRow>& rows, bool v6, PVOID table, PDWORD size) {
  const size_t needed = offsetof(Table, table) + std::max<size_t>(rows.size(), 1) * sizeof(Row);
  if (!table || *size < needed) {
    *size = static_cast<DWORD>(needed);
    return ERROR_INSUFFICIENT_BUFFER;
  }
  const std::map<unsigned long, DWORD> owners = row_owners(rows, v6, true);
  static_cast<Table*>(table)->dwNumEntries = static_cast<DWORD>(rows.size());
  auto* out = static_cast<unsigned char*>(table) + offsetof(Table, table);  // `needed` bytes
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row row = table_row<Row>(rows[i], owners);
    std::memcpy(out + i * sizeof row, &row, sizeof row);
  }
  return NO_ERROR;
}

uint16_t from_network_order(uint16_t v) {
  uint8_t b[2];
  std::memcpy(b, &v, 2);
  return static_cast<uint16_t>(b[0] << 8 | b[1]);
}

// The listening sockets of one family at `port`, as /proc/net/tcp(6) lists them, from the
// kernel's socket diagnostics (netlink): a request for listeners alone walks only the listening
// hash, where a read of /proc/net/tcp walks every connection bucket of the machine (milliseconds
// on a large one, even with an empty table). The families here are the Linux ones. Nothing when
// the request cannot be made (the caller reads /proc/net/tcp then).
std::optional<std::vector<ProcTcpRow>> diag_listeners(bool v6, uint16_t port) {
  const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  std::unique_ptr<int, void (*)(int*)> closer(new int(fd), [](int* f) {
    close(*f);
    delete f;
  });
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.request.sdiag_family = v6 ? AF_INET6 : AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = 1u << 10;  // TCP_LISTEN alone
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
             sizeof kernel) != static_cast<ssize_t>(sizeof message))
    return std::nullopt;
  std::vector<ProcTcpRow> rows;
  alignas(nlmsghdr) char buf[32768];
  const size_t bytes = v6 ? 16 : 4;
  while (true) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, n); h = NLMSG_NEXT(h, n)) {
      if (h->nlmsg_type == NLMSG_DONE) return rows;
      if (h->nlmsg_type == NLMSG_ERROR) return std::nullopt;
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      ProcTcpRow row;
      row.local_port = from_network_order(m->id.idiag_sport);
      if (row.local_port != port) continue;
      std::memcpy(row.local.data(), m->id.idiag_src, bytes);  // network order, as the table
      std::memcpy(row.remote.data(), m->id.idiag_dst, bytes);
      row.remote_port = from_network_order(m->id.idiag_dport);
      row.state = m->idiag_state;
      row.uid = m->idiag_uid;
      row.inode = m->idiag_inode;
      rows.push_back(row);
    }
  }
}

// The listening rows of one family at `port`, with their owners alone looked for.
template <class Row>
DWORD listeners_at_port(USHORT port, std::vector<Row>& out) {
  constexpr bool v6 = std::is_same_v<Row, MIB_TCP6ROW_OWNER_PID>;
  std::vector<ProcTcpRow> rows;
  if (auto listed = diag_listeners(v6, port)) {
    rows = std::move(*listed);
  } else {
    rows = read_proc_tcp(v6);
  }
  std::erase_if(rows, [&](const ProcTcpRow& r) {
    return !class_wanted(TCP_TABLE_OWNER_PID_LISTENER, r.state) || r.local_port != port;
  });
  const std::map<unsigned long, DWORD> owners = row_owners(rows, v6, false);
  out.clear();
  for (const ProcTcpRow& r : rows) out.push_back(table_row<Row>(r, owners));
  return NO_ERROR;
}

}  // namespace

DWORD GetExtendedTcpTable(PVOID table, PDWORD size, BOOL sort, ULONG family,
                          TCP_TABLE_CLASS table_class, ULONG reserved) {
  if (!size || reserved != 0 || (family != kFamilyV4 && family != kFamilyV6) ||
      (table_class != TCP_TABLE_OWNER_PID_LISTENER &&
       table_class != TCP_TABLE_OWNER_PID_CONNECTIONS && table_class != TCP_TABLE_OWNER_PID_ALL))
    return ERROR_INVALID_PARAMETER;
  const bool v6 = family == kFamilyV6;  // w32's numbers: the table file of the family
  std::vector<ProcTcpRow> rows = read_proc_tcp(v6);
  rows.erase(
      std::remove_if(rows.begin(), rows.end(),
                     [&](const ProcTcpRow& r) { return !class_wanted(table_class, r.state); }),
      rows.end());
  if (sort)
    std::stable_sort(rows.begin(), rows.end(), [&](const ProcTcpRow& a, const ProcTcpRow& b) {
      int c = std::memcmp(a.local.data(), b.local.data(), v6 ? 16 : 4);
      return c != 0 ? c < 0 : a.local_port < b.local_port;
    });
  if (v6)
    return answer_table<MIB_TCP6TABLE_OWNER_PID, MIB_TCP6ROW_OWNER_PID>(rows, true, table, size);
  return answer_table<MIB_TCPTABLE_OWNER_PID, MIB_TCPROW_OWNER_PID>(rows, false, table, size);
}

DWORD tcp_listeners_at_port(USHORT port, std::vector<MIB_TCPROW_OWNER_PID>& rows) {
  return listeners_at_port(port, rows);
}

DWORD tcp_listeners_at_port(USHORT port, std::vector<MIB_TCP6ROW_OWNER_PID>& rows) {
  return listeners_at_port(port, rows);
}

namespace detail {

std::optional<DWORD> opened_process_id(HANDLE h) {
  auto p = find_as<ProcessObject>(h);
  if (!p) return std::nullopt;
  return p->pid;
}

bool process_runs(DWORD pid) {
  return process_ids(pid).has_value();
}

}  // namespace detail

HANDLE OpenProcess(DWORD /*desired_access*/, BOOL inherit_handle, DWORD process_id) {
  if (process_id == 0 || !process_ids(process_id)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return detail::add_handle(std::make_shared<ProcessObject>(process_id), inherit_handle != 0);
}

BOOL OpenProcessToken(HANDLE process, DWORD desired_access, PHANDLE token) {
  auto p = detail::find_as<ProcessObject>(process);
  if (!p || !token) return detail::fail(ERROR_INVALID_HANDLE);
  const auto ids = process_ids(p->pid);
  if (!ids) return detail::fail(ERROR_INVALID_PARAMETER);
  *token = detail::add_handle(std::make_shared<TokenObject>(*ids, false, desired_access));
  return TRUE;
}

BOOL DuplicateToken(HANDLE existing, SECURITY_IMPERSONATION_LEVEL level, PHANDLE duplicate) {
  auto t = detail::find_as<TokenObject>(existing);
  if (!t || !duplicate) return detail::fail(ERROR_INVALID_HANDLE);
  if (!(t->access & TOKEN_DUPLICATE)) return detail::fail(ERROR_ACCESS_DENIED);
  if (level < SecurityAnonymous || level > SecurityDelegation)
    return detail::fail(ERROR_INVALID_PARAMETER);
  *duplicate = detail::add_handle(std::make_shared<TokenObject>(t->ids, true, TOKEN_QUERY));
  return TRUE;
}

BOOL AllocateAndInitializeSid(SID_IDENTIFIER_AUTHORITY* authority, BYTE count, DWORD sub0,
                              DWORD sub1, DWORD sub2, DWORD sub3, DWORD sub4, DWORD sub5,
                              DWORD sub6, DWORD sub7, PSID* sid) {
  if (!authority || !sid || count < 1 || count > 8) return detail::fail(ERROR_INVALID_PARAMETER);
  auto* s = new SidBytes{};
  s->Revision = 1;
  s->SubAuthorityCount = count;
  s->IdentifierAuthority = *authority;
  const DWORD subs[8] = {sub0, sub1, sub2, sub3, sub4, sub5, sub6, sub7};
  for (BYTE i = 0; i < count; ++i) s->SubAuthority[i] = subs[i];
  *sid = s;
  return TRUE;
}

PVOID FreeSid(PSID sid) {
  delete static_cast<SidBytes*>(sid);
  return nullptr;
}

BOOL CheckTokenMembership(HANDLE token, PSID sid, BOOL* is_member) {
  auto t = detail::find_as<TokenObject>(token);
  if (!t) return detail::fail(ERROR_INVALID_HANDLE);
  if (!t->impersonation) return detail::fail(ERROR_NO_IMPERSONATION_TOKEN);
  if (!sid || !is_member) return detail::fail(ERROR_INVALID_PARAMETER);
  // Both ids: a set-uid program has the effective uid 0 while its real uid stays its caller's,
  // and nothing without administrator rights can make its real uid 0 (a Windows process cannot
  // raise its own token either).
  *is_member = is_administrators(static_cast<const SidBytes*>(sid)) && t->ids.real == 0 &&
               t->ids.effective == 0;
  return TRUE;
}

}  // namespace w32
