/*
 * Tests both listener checks against real sockets, owned either by this root process or by a
 * forked child that has given up root. In each forked case the child reports through the `ready`
 * pipe once its listener is up, the parent runs the check, and a byte on the `done` pipe lets the
 * child exit. The child must stay alive in between, because its sockets and their owner vanish
 * with it.
 */
#include "zolvactl/client/listener_check.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

namespace zolvactl::client {
namespace {

// A listener of `family` on `address` at `port` (0: any); its port.
int listen_on(int family, const char* address, uint16_t port, uint16_t* bound) {
  const int fd = socket(family, SOCK_STREAM, 0);
  int one = 1;
  // Without this, a listener on [::] could also take IPv4 connections, and the IPv6-only case
  // would test something else.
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
  // With `port` 0 the kernel picks the port at bind, so the number is read back from the socket.
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *bound = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&a)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
  return fd;
}

// The listeners a connection to 127.0.0.1 certainly reaches decide: one of a process without
// administrator rights on 127.0.0.1 or 0.0.0.0 holds the port; one on [::1] does not, nor does
// an IPv6-only one on [::] (no connection to 127.0.0.1 reaches it): the connection's own check
// judges the listener it reaches.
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
  // Each case listens on the port just released above, so the expected verdict depends on the
  // address and the child's lost rights alone.
  const Case cases[] = {
      {"IPv6 loopback", AF_INET6, "::1", ListenerVerdict::kNone},
      {"IPv4 loopback", AF_INET, "127.0.0.1", ListenerVerdict::kOther},
      {"IPv4 wildcard", AF_INET, "0.0.0.0", ListenerVerdict::kOther},
      {"IPv6-only wildcard", AF_INET6, "::", ListenerVerdict::kAdministrator},
  };
  for (const Case& c : cases) {
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    const pid_t child = fork();
    if (child == 0) {
      uint16_t bound = 0;
      // The group ids go first: once the user id is dropped, the process may no longer change its
      // groups. The && chain leaves `ok` at 0 if any step fails, and the parent then stops at its
      // assertion.
      char ok = setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0 &&
                listen_on(c.family, c.address, port, &bound) >= 0;
      (void)!write(ready[1], &ok, 1);
      (void)!read(done[0], &ok, 1);
      // Ends the child at once, so it neither runs the remaining tests nor the exit handlers
      // copied from the parent.
      _exit(0);
    }
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 1) << c.name;
    EXPECT_EQ(CheckServiceListener(port), c.expected) << c.name;
    (void)!write(done[1], &ok, 1);
    // Waiting for the child's end also ensures its listener is closed before the next case binds
    // the same port.
    waitpid(child, nullptr, 0);
    for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
  }
}

// A connection to 127.0.0.1:`port` from this process; its socket and its local port.
int connect_to(uint16_t port, uint16_t* local) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *local = ntohs(a.sin_port);
  return fd;
}

// The other end of the connection decides: this process's accepted socket (an administrator's),
// an ordinary user's (accepted or still waiting in its listener's queue), none (closed).
TEST(CheckConnectionPeer, TheConnectionsOtherEndMustBeAnAdministrators) {
  if (geteuid() != 0) GTEST_SKIP() << "the peer's owner is seen with administrator rights";
  // A function rather than a value: each check gets its own two seconds, counted from its call.
  const auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(2); };
  uint16_t port = 0, local = 0;
  const int mine = listen_on(AF_INET, "127.0.0.1", 0, &port);
  ASSERT_GE(mine, 0);
  int fd = connect_to(port, &local);
  ASSERT_GE(fd, 0);
  const int accepted = accept(mine, nullptr, nullptr);
  ConnectionPeer peer = CheckConnectionPeer(port, local, soon());
  EXPECT_EQ(peer.verdict, PeerVerdict::kAdministrator);
  EXPECT_EQ(peer.pid, static_cast<uint32_t>(getpid()));
  close(accepted);
  close(fd);
  close(mine);
  EXPECT_EQ(CheckConnectionPeer(port, local, soon()).verdict, PeerVerdict::kGone);

  // Both rounds expect kOther. In the first the child accepts the connection and so owns its
  // socket; in the second the connection stays in the queue.
  for (const bool accepts : {true, false}) {
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    const pid_t child = fork();
    if (child == 0) {
      uint16_t bound = 0;
      int listener = -1;
      char ok = setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0 &&
                (listener = listen_on(AF_INET6, "::", 0, &bound)) >= 0;
      if (ok) {
        int dual = 0;  // dual-stack, so that a connection to 127.0.0.1 reaches it
        // The first listener only supplies a free port number. It is IPv6-only, and that option
        // cannot be changed once a socket is bound, so a new socket gets the option before it
        // binds to the same port.
        close(listener);
        listener = socket(AF_INET6, SOCK_STREAM, 0);
        setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &dual, sizeof dual);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(bound);
        ok = bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
             listen(listener, 4) == 0;
      }
      (void)!write(ready[1], &bound, sizeof bound);
      (void)!write(ready[1], &ok, 1);
      if (accepts) {
        // The accepted socket is left open until the child exits, so the connection still has an
        // owner while the parent checks it.
        const int c = accept(listener, nullptr, nullptr);
        (void)c;
      }
      (void)!read(done[0], &ok, 1);
      _exit(0);
    }
    uint16_t bound = 0;
    char ok = 0;
    // Read in the order the child writes: the port first, then the success byte.
    ASSERT_EQ(read(ready[0], &bound, sizeof bound), static_cast<ssize_t>(sizeof bound));
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 1);
    // This succeeds even when the child never accepts, since the kernel completes the handshake
    // for a connection waiting in the queue.
    fd = connect_to(bound, &local);
    ASSERT_GE(fd, 0);
    // An unaccepted connection is read again until the deadline, so that round gets 200 ms to keep
    // the test short; the accepted one gets 2000 ms, enough for the child to reach its accept.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(accepts ? 2000 : 200);
    EXPECT_EQ(CheckConnectionPeer(bound, local, deadline).verdict, PeerVerdict::kOther)
        << (accepts ? "accepted" : "not accepted");
    close(fd);
    (void)!write(done[1], &ok, 1);
    waitpid(child, nullptr, 0);
    for (int f : {ready[0], ready[1], done[0], done[1]}) close(f);
  }
}

}  // namespace
}  // namespace zolvactl::client
