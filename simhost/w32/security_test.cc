#include "w32/security.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "w32/w32.h"

namespace w32 {
namespace {

// w32's address families, Windows' numbers: the Linux socket headers' macros of the same names
// stand here, so the constants are taken where the macros are out of the way.
#pragma push_macro("AF_INET")
#pragma push_macro("AF_INET6")
#undef AF_INET
#undef AF_INET6
constexpr ULONG kTableV4 = w32::AF_INET, kTableV6 = w32::AF_INET6;
#pragma pop_macro("AF_INET6")
#pragma pop_macro("AF_INET")
static_assert(kTableV4 == 2 && kTableV6 == 23);

// A loopback connection of this process: the listener, the client end and the accepted end.
struct Loopback {
  int listener = -1, client = -1, server = -1;
  uint16_t server_port = 0, client_port = 0;
  Loopback() {
    listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(listener, 1), 0);
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    server_port = ntohs(a.sin_port);
    client = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    server = accept(listener, nullptr, nullptr);
    sockaddr_in c{};
    len = sizeof c;
    getsockname(client, reinterpret_cast<sockaddr*>(&c), &len);
    client_port = ntohs(c.sin_port);
  }
  ~Loopback() {
    close(server);
    close(client);
    close(listener);
  }
};

std::vector<MIB_TCPROW_OWNER_PID> v4_table(TCP_TABLE_CLASS table_class) {
  DWORD size = 0;
  EXPECT_EQ(GetExtendedTcpTable(nullptr, &size, FALSE, kTableV4, table_class, 0),
            ERROR_INSUFFICIENT_BUFFER);
  std::vector<unsigned char> buf(size + 4 * sizeof(MIB_TCPROW_OWNER_PID));
  size = static_cast<DWORD>(buf.size());
  EXPECT_EQ(GetExtendedTcpTable(buf.data(), &size, TRUE, kTableV4, table_class, 0), NO_ERROR);
  auto* t = reinterpret_cast<MIB_TCPTABLE_OWNER_PID*>(buf.data());
  return {t->table, t->table + t->dwNumEntries};
}

const MIB_TCPROW_OWNER_PID* find_row(const std::vector<MIB_TCPROW_OWNER_PID>& rows, uint16_t local,
                                     uint16_t remote) {
  for (const auto& r : rows)
    if (r.dwLocalPort == htons(local) && r.dwRemotePort == htons(remote)) return &r;
  return nullptr;
}

TEST(TcpTable, ConnectionsCarryTheOwningProcessAndLoopbackAddresses) {
  Loopback link;
  auto rows = v4_table(TCP_TABLE_OWNER_PID_CONNECTIONS);
  const auto* client = find_row(rows, link.client_port, link.server_port);
  const auto* server = find_row(rows, link.server_port, link.client_port);
  ASSERT_NE(client, nullptr);
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(client->dwOwningPid, static_cast<DWORD>(getpid()));
  EXPECT_EQ(client->dwState, MIB_TCP_STATE_ESTAB);
  EXPECT_EQ(client->dwLocalAddr, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(client->dwRemoteAddr, htonl(INADDR_LOOPBACK));
  // The listener is no connection.
  for (const auto& r : rows) EXPECT_NE(r.dwState, MIB_TCP_STATE_LISTEN);
  auto listeners = v4_table(TCP_TABLE_OWNER_PID_LISTENER);
  EXPECT_NE(find_row(listeners, link.server_port, 0), nullptr);
}

TEST(TcpTable, RefusesWhatItDoesNotAnswer) {
  DWORD size = 0;
  EXPECT_EQ(GetExtendedTcpTable(nullptr, &size, FALSE, kTableV4, TCP_TABLE_BASIC_ALL, 0),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(GetExtendedTcpTable(nullptr, &size, FALSE, 99, TCP_TABLE_OWNER_PID_ALL, 0),
            ERROR_INVALID_PARAMETER);
  // Linux's number of IPv6 is no family of Windows.
  EXPECT_EQ(GetExtendedTcpTable(nullptr, &size, FALSE, 10, TCP_TABLE_OWNER_PID_ALL, 0),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(GetExtendedTcpTable(nullptr, &size, FALSE, kTableV4, TCP_TABLE_OWNER_PID_ALL, 1),
            ERROR_INVALID_PARAMETER);
  unsigned char small[8];
  size = sizeof small;
  EXPECT_EQ(GetExtendedTcpTable(small, &size, FALSE, kTableV6, TCP_TABLE_OWNER_PID_ALL, 0),
            ERROR_INSUFFICIENT_BUFFER);
  EXPECT_GE(size, offsetof(MIB_TCP6TABLE_OWNER_PID, table) + sizeof(MIB_TCP6ROW_OWNER_PID));
}

// The listeners of one port are the rows of the whole listener table at that port, with the same
// owners, and no other row.
TEST(TcpTable, ListenersOfOnePortAreThoseOfTheWholeTable) {
  Loopback link;
  std::vector<MIB_TCPROW_OWNER_PID> mine;
  ASSERT_EQ(tcp_listeners_at_port(link.server_port, mine), NO_ERROR);
  ASSERT_EQ(mine.size(), 1u);
  const auto table = v4_table(TCP_TABLE_OWNER_PID_LISTENER);
  const auto* whole = find_row(table, link.server_port, 0);
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(std::memcmp(&mine[0], whole, sizeof mine[0]), 0);
  EXPECT_EQ(mine[0].dwOwningPid, static_cast<DWORD>(getpid()));
  EXPECT_EQ(mine[0].dwState, MIB_TCP_STATE_LISTEN);
  // The client end is a connection, not a listener; no IPv6 socket listens there.
  ASSERT_EQ(tcp_listeners_at_port(link.client_port, mine), NO_ERROR);
  EXPECT_TRUE(mine.empty());
  std::vector<MIB_TCP6ROW_OWNER_PID> mine6;
  ASSERT_EQ(tcp_listeners_at_port(link.server_port, mine6), NO_ERROR);
  EXPECT_TRUE(mine6.empty());
}

// Whether the process `pid` is a member of Administrators, through the Windows steps.
BOOL admin_member(DWORD pid, DWORD* error) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) return *error = GetLastError(), FALSE;
  HANDLE token = nullptr, imp = nullptr;
  EXPECT_TRUE(OpenProcessToken(process, TOKEN_QUERY | TOKEN_DUPLICATE, &token));
  EXPECT_TRUE(DuplicateToken(token, SecurityIdentification, &imp));
  PSID admins = nullptr;
  SID_IDENTIFIER_AUTHORITY nt_authority = SECURITY_NT_AUTHORITY;
  EXPECT_TRUE(AllocateAndInitializeSid(&nt_authority, 2, SECURITY_BUILTIN_DOMAIN_RID,
                                       DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &admins));
  BOOL member = 2;
  EXPECT_TRUE(CheckTokenMembership(imp, admins, &member));
  // A primary token is refused, as Windows refuses it.
  BOOL unused = 0;
  EXPECT_FALSE(CheckTokenMembership(token, admins, &unused));
  EXPECT_EQ(GetLastError(), ERROR_NO_IMPERSONATION_TOKEN);
  FreeSid(admins);
  CloseHandle(imp);
  CloseHandle(token);
  CloseHandle(process);
  return member;
}

TEST(Token, AdministratorsHoldUidZeroOnly) {
  DWORD error = 0;
  EXPECT_EQ(admin_member(static_cast<DWORD>(getpid()), &error), geteuid() == 0 ? TRUE : FALSE);
  EXPECT_EQ(process_is_administrator(static_cast<DWORD>(getpid())), geteuid() == 0);
  EXPECT_FALSE(process_is_administrator(0));
  if (geteuid() != 0) GTEST_SKIP() << "the unprivileged child needs root to be made";
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t child = fork();
  if (child == 0) {
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(3);
    char c = 1;
    (void)!write(ready[1], &c, 1);
    (void)!read(done[0], &c, 1);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  EXPECT_EQ(admin_member(static_cast<DWORD>(child), &error), FALSE);
  EXPECT_FALSE(process_is_administrator(static_cast<DWORD>(child)));
  // Another SID has no members, even for root.
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, getpid());
  HANDLE token = nullptr, imp = nullptr;
  ASSERT_TRUE(OpenProcessToken(process, TOKEN_QUERY | TOKEN_DUPLICATE, &token));
  ASSERT_TRUE(DuplicateToken(token, SecurityIdentification, &imp));
  PSID users = nullptr;
  SID_IDENTIFIER_AUTHORITY nt_authority = SECURITY_NT_AUTHORITY;
  ASSERT_TRUE(AllocateAndInitializeSid(&nt_authority, 2, SECURITY_BUILTIN_DOMAIN_RID, 545, 0, 0, 0,
                                       0, 0, 0, &users));
  BOOL member = 2;
  ASSERT_TRUE(CheckTokenMembership(imp, users, &member));
  EXPECT_EQ(member, FALSE);
  FreeSid(users);
  CloseHandle(imp);
  CloseHandle(token);
  CloseHandle(process);
  (void)!write(done[1], &c, 1);
  waitpid(child, nullptr, 0);
}

// A descriptor over a Unix socket (SCM_RIGHTS), as one process hands a socket to another.
void send_fd(int channel, int fd) {
  char byte = 0, control[CMSG_SPACE(sizeof(int))] = {};
  iovec io{&byte, 1};
  msghdr m{};
  m.msg_iov = &io;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  (void)!sendmsg(channel, &m, 0);
}

int receive_fd(int channel) {
  char byte = 0, control[CMSG_SPACE(sizeof(int))] = {};
  iovec io{&byte, 1};
  msghdr m{};
  m.msg_iov = &io;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  if (recvmsg(channel, &m, 0) != 1 || !CMSG_FIRSTHDR(&m)) return -1;
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(CMSG_FIRSTHDR(&m)), sizeof fd);
  return fd;
}

// A child that runs `body` and then waits until its `release` pipe is written or closed.
struct Child {
  pid_t pid = -1;
  int ready[2] = {-1, -1}, release[2] = {-1, -1};
  template <class Body>
  explicit Child(Body body) {
    EXPECT_EQ(pipe(ready), 0);
    EXPECT_EQ(pipe(release), 0);
    pid = fork();
    if (pid == 0) {
      char c = body() ? 1 : 0;
      (void)!write(ready[1], &c, 1);
      (void)!read(release[0], &c, 1);
      _exit(0);
    }
    close(ready[1]);
    close(release[0]);
  }
  bool wait_ready() {
    char c = 0;
    return read(ready[0], &c, 1) == 1 && c == 1;
  }
  void end() {
    if (pid < 0) return;
    char c = 0;
    (void)!write(release[1], &c, 1);  // a later child may hold this pipe's end too
    close(release[1]);
    waitpid(pid, nullptr, 0);
    close(ready[0]);
    pid = -1;
  }
  ~Child() { end(); }
};

// The owning process of a connection is the one that made its socket, as on Windows: a
// process that holds it later under another identity (a set-uid program started with the
// descriptor: real uid the caller's, effective uid 0) is not its owner, and once the creator
// has gone, no owner can be told.
TEST(TcpTable, TheOwnerIsTheSocketsCreatorNotALaterHolder) {
  if (geteuid() != 0) GTEST_SKIP() << "the children's identities need root to be made";
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  int handover[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, handover), 0);

  Child creator([&] {
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) return false;
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    send_fd(handover[0], s);
    return true;
  });
  ASSERT_TRUE(creator.wait_ready());
  const int accepted = accept(listener, nullptr, nullptr);
  sockaddr_in peer{};
  len = sizeof peer;
  getpeername(accepted, reinterpret_cast<sockaddr*>(&peer), &len);
  const uint16_t client_port = ntohs(peer.sin_port), server_port = ntohs(a.sin_port);
  Child holder([&] {
    const int s = receive_fd(handover[1]);
    return s >= 0 && setresgid(65534, 0, 0) == 0 && setresuid(65534, 0, 0) == 0;
  });
  ASSERT_TRUE(holder.wait_ready());

  auto rows = v4_table(TCP_TABLE_OWNER_PID_CONNECTIONS);
  const auto* row = find_row(rows, client_port, server_port);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->dwOwningPid, static_cast<DWORD>(creator.pid));
  // The set-uid holder's token is no administrator's either.
  DWORD error = 0;
  EXPECT_EQ(admin_member(static_cast<DWORD>(holder.pid), &error), FALSE);

  creator.end();
  rows = v4_table(TCP_TABLE_OWNER_PID_CONNECTIONS);
  row = find_row(rows, client_port, server_port);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->dwOwningPid, 0u);
  holder.end();
  close(accepted);
  close(listener);
  close(handover[0]);
  close(handover[1]);
}

TEST(Token, EndedOrUnknownProcessesCannotBeOpened) {
  EXPECT_EQ(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, child), nullptr);
  HANDLE token = nullptr;
  EXPECT_FALSE(OpenProcessToken(nullptr, TOKEN_QUERY, &token));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace
}  // namespace w32
