#include "zolvaserver/platform/tcp_caller.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace zolva {
namespace {

TEST(ParseGrpcPeer, Forms) {
  struct Row {
    const char* peer;
    bool ok;
    bool v6;
    uint16_t port;
  };
  const Row rows[] = {
      {"ipv4:127.0.0.1:51234", true, false, 51234},
      {"ipv6:[::ffff:127.0.0.1]:40000", true, false, 40000},  // v4-mapped counts as IPv4
      {"ipv6:[::1]:1", true, true, 1},
      {"ipv6:[fe80::1%lo]:65535", true, true, 65535},
      {"ipv4:127.0.0.1:0", false, false, 0},
      {"ipv4:127.0.0.1:65536", false, false, 0},
      {"ipv4:127.0.0.1:", false, false, 0},
      {"ipv4:127.0.0.1:12a", false, false, 0},
      {"ipv4:localhost:80", false, false, 0},
      {"ipv6:::1:80", false, false, 0},
      {"unix:/tmp/socket", false, false, 0},
      {"", false, false, 0},
  };
  for (const Row& r : rows) {
    auto e = parse_grpc_peer(r.peer);
    ASSERT_EQ(e.has_value(), r.ok) << r.peer;
    if (!e) continue;
    EXPECT_EQ(e->v6, r.v6) << r.peer;
    EXPECT_EQ(e->port, r.port) << r.peer;
  }
  auto mapped = parse_grpc_peer("ipv6:[::ffff:127.0.0.1]:40000");
  auto plain = parse_grpc_peer("ipv4:127.0.0.1:40000");
  EXPECT_EQ(*mapped, *plain);
}

// The address texts as bytes: the forms gRPC writes, and texts that are no address.
TEST(ParseGrpcPeer, AddressBytes) {
  struct Row {
    const char* host;  // IPv6 when it holds a colon
    const char* hex;   // the address bytes; nullptr when refused
  };
  const Row rows[] = {
      {"127.0.0.1", "7f000001"},
      {"10.200.0.255", "0ac800ff"},
      {"256.0.0.1", nullptr},
      {"1.2.3", nullptr},
      {"1.2.3.4.5", nullptr},
      {"01.2.3.4", nullptr},
      {"1..3.4", nullptr},
      {"::1", "00000000000000000000000000000001"},
      {"::", "00000000000000000000000000000000"},
      {"2001:db8::ff00:42:8329", "20010db8000000000000ff0000428329"},
      {"fe80::", "fe800000000000000000000000000000"},
      {"1:2:3:4:5:6:7:8", "00010002000300040005000600070008"},
      {"1:2:3:4:5:6:7::", "00010002000300040005000600070000"},
      {"::ffff:10.1.2.3", "0a010203"},  // v4-mapped: an IPv4 endpoint
      {"64:ff9b::192.0.2.33", "0064ff9b0000000000000000c0000221"},
      {"1:2:3:4:5:6:7:8:9", nullptr},
      {"1:2:3:4:5:6:7:8::", nullptr},
      {"1::2::3", nullptr},
      {":1", nullptr},
      {"1:", nullptr},
      {"12345::", nullptr},
      {"g::", nullptr},
      {"::1.2.3.4:5", nullptr},
  };
  auto hex = [](const TcpEndpoint& e) {
    std::string out;
    for (size_t i = 0; i < (e.v6 ? 16u : 4u); ++i) out += fmt::format("{:02x}", e.address[i]);
    return out;
  };
  for (const Row& r : rows) {
    const bool v6 = std::string(r.host).find(':') != std::string::npos;
    const std::string peer =
        v6 ? fmt::format("ipv6:[{}]:80", r.host) : fmt::format("ipv4:{}:80", r.host);
    auto e = parse_grpc_peer(peer);
    ASSERT_EQ(e.has_value(), r.hex != nullptr) << peer;
    if (e) {
      EXPECT_EQ(hex(*e), r.hex) << peer;
    }
  }
}

// A listener on 127.0.0.1 and the port it got.
struct Listener {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  uint16_t port = 0;
  Listener() {
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof address;
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(fd, 512), 0);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len);
    port = ntohs(address.sin_port);
  }
  ~Listener() { close(fd); }
};

// The accepted end's peer as gRPC names it.
std::string peer_text(int accepted) {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  getpeername(accepted, reinterpret_cast<sockaddr*>(&peer), &len);
  return "ipv4:127.0.0.1:" + std::to_string(ntohs(peer.sin_port));
}

TEST(IdentifyTcpCaller, FindsTheClientEndsOwner) {
  Listener listener;
  // A dual-stack client, as gRPC makes them: its row is in the IPv6 table, v4-mapped.
  int client = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = listener.address.sin_port;
  inet_pton(AF_INET6, "::ffff:127.0.0.1", &to.sin6_addr);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  int server = accept(listener.fd, nullptr, nullptr);
  const std::string text = peer_text(server);

  TcpCaller caller = identify_tcp_caller(*parse_grpc_peer(text), listener.port);
  EXPECT_EQ(caller.pid, static_cast<uint32_t>(getpid()));
  EXPECT_EQ(caller.administrator, geteuid() == 0);
  // The same port towards another server port is no connection of ours.
  EXPECT_EQ(identify_tcp_caller(*parse_grpc_peer(text), listener.port == 1 ? 2 : 1).pid, 0u);
  close(server);
  close(client);
}

// An IPv4-only client is in the IPv4 table, here among more connections than the first read
// of the table has room for.
TEST(IdentifyTcpCaller, FindsAnIpv4ClientInALargeTable) {
  Listener listener;
  std::vector<int> fds;
  for (int i = 0; i < 300; ++i) {  // 600 rows: both ends of each connection
    int client = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(
        connect(client, reinterpret_cast<sockaddr*>(&listener.address), sizeof listener.address),
        0);
    fds.push_back(client);
    fds.push_back(accept(listener.fd, nullptr, nullptr));
  }
  const std::string text = peer_text(fds.back());
  EXPECT_EQ(identify_tcp_caller(*parse_grpc_peer(text), listener.port).pid,
            static_cast<uint32_t>(getpid()));
  for (int fd : fds) close(fd);
}

// A client end bound to `port` (0: any), connected to `to`.
int connect_from(uint16_t port, const sockaddr_in& to) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  from.sin_port = htons(port);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  EXPECT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  return fd;
}

uint16_t local_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A row without an owning process never decides: the TIME_WAIT row of an earlier connection
// from the same client port (to another server) does not hide the live one, and a peer with
// only such a row has no owner, with what the lookup saw.
TEST(IdentifyTcpCaller, RowsWithoutOwnerDoNotDecide) {
  Listener earlier, now;
  const int first = connect_from(0, earlier.address);
  const uint16_t port = local_port(first);
  const int first_accepted = accept(earlier.fd, nullptr, nullptr);
  close(first);  // the client end closes first: its row stays, in TIME_WAIT, without owner
  close(first_accepted);
  const TcpEndpoint peer = *parse_grpc_peer("ipv4:127.0.0.1:" + std::to_string(port));
  TcpCaller stale = identify_tcp_caller(peer, earlier.port);
  EXPECT_EQ(stale.pid, 0u);
  EXPECT_NE(stale.seen.find("TIME_WAIT"), std::string::npos) << stale.seen;

  const int live = connect_from(port, now.address);
  const int live_accepted = accept(now.fd, nullptr, nullptr);
  EXPECT_EQ(identify_tcp_caller(peer, 0).pid, static_cast<uint32_t>(getpid()));
  close(live);
  close(live_accepted);
}

// Several peers looked up in one read: each is decided by its own rows, a connection of a
// process without administrator rights beside one of this process.
TEST(IdentifyTcpCallers, EachPeerByItsOwnRows) {
  if (geteuid() != 0) GTEST_SKIP() << "the unprivileged child needs root to be made";
  Listener listener;
  const int mine = connect_from(0, listener.address);
  const int mine_accepted = accept(listener.fd, nullptr, nullptr);
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  const pid_t child = fork();
  if (child == 0) {
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(3);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    char c = connect(fd, reinterpret_cast<sockaddr*>(&listener.address), sizeof listener.address)
                 ? 0
                 : 1;
    (void)!write(ready[1], &c, 1);
    (void)!read(done[0], &c, 1);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 1);
  const int theirs_accepted = accept(listener.fd, nullptr, nullptr);
  const std::vector<TcpEndpoint> peers = {*parse_grpc_peer(peer_text(theirs_accepted)),
                                          *parse_grpc_peer(peer_text(mine_accepted)),
                                          *parse_grpc_peer(peer_text(theirs_accepted))};
  const std::vector<TcpCaller> callers = identify_tcp_callers(peers, listener.port);
  ASSERT_EQ(callers.size(), 3u);
  EXPECT_EQ(callers[0].pid, static_cast<uint32_t>(child));
  EXPECT_FALSE(callers[0].administrator);
  EXPECT_EQ(callers[1].pid, static_cast<uint32_t>(getpid()));
  EXPECT_TRUE(callers[1].administrator);
  EXPECT_EQ(callers[2].pid, static_cast<uint32_t>(child));
  EXPECT_FALSE(callers[2].administrator);
  (void)!write(done[1], &c, 1);
  waitpid(child, nullptr, 0);
  close(theirs_accepted);
  close(mine_accepted);
  close(mine);
}

}  // namespace
}  // namespace zolva
