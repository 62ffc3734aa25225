#include "zolvaserver/platform/tcp_caller.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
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

}  // namespace
}  // namespace zolva
