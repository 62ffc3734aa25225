#include "zolvactl/client/listener_check.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace zolvactl::client {
namespace {

// A listener of `family` on `address` at `port` (0: any); its port.
int listen_on(int family, const char* address, uint16_t port, uint16_t* bound) {
  const int fd = socket(family, SOCK_STREAM, 0);
  int one = 1;
  if (family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  sockaddr_storage a{};
  socklen_t len = 0;
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&a);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    inet_pton(AF_INET, address, &in->sin_addr);
    len = sizeof *in;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&a);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    inet_pton(AF_INET6, address, &in6->sin6_addr);
    len = sizeof *in6;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *bound = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&a)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
  return fd;
}

// The listeners a connection to 127.0.0.1 can reach decide; one on [::1] does not, and one of
// a process without administrator rights on 0.0.0.0 or the IPv6 wildcard holds the port.
TEST(CheckServiceListener, EveryReachableListenerMustBeAnAdministrators) {
  if (geteuid() != 0) GTEST_SKIP() << "the listener's owner is seen with administrator rights";
  uint16_t port = 0;
  const int mine = listen_on(AF_INET, "127.0.0.1", 0, &port);
  ASSERT_GE(mine, 0);
  EXPECT_EQ(CheckServiceListener(port), ListenerVerdict::kAdministrator);
  close(mine);
  EXPECT_EQ(CheckServiceListener(port), ListenerVerdict::kNone);

  struct Case {
    const char* name;
    int family;
    const char* address;
    ListenerVerdict expected;
  };
  const Case cases[] = {
      {"IPv6 loopback", AF_INET6, "::1", ListenerVerdict::kNone},
      {"IPv4 loopback", AF_INET, "127.0.0.1", ListenerVerdict::kOther},
      {"IPv4 wildcard", AF_INET, "0.0.0.0", ListenerVerdict::kOther},
      {"IPv6 wildcard", AF_INET6, "::", ListenerVerdict::kOther},
  };
  for (const Case& c : cases) {
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    const pid_t child = fork();
    if (child == 0) {
      uint16_t bound = 0;
      char ok = setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0 &&
                listen_on(c.family, c.address, port, &bound) >= 0;
      (void)!write(ready[1], &ok, 1);
      (void)!read(done[0], &ok, 1);
      _exit(0);
    }
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 1) << c.name;
    EXPECT_EQ(CheckServiceListener(port), c.expected) << c.name;
    (void)!write(done[1], &ok, 1);
    waitpid(child, nullptr, 0);
    for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
  }
}

}  // namespace
}  // namespace zolvactl::client
