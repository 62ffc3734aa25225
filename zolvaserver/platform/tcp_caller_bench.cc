// What the API caller check costs a new connection: the owner lookup of a loopback TCP peer
// (identify_tcp_caller), its connection-table read alone, and the lookup of a socket whose
// owner is already known. The client ends belong to a child process, as zolvactl's do.
//
//   bin/zolva_tcp_caller_bench [--benchmark_repetitions=5]

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "w32/w32.h"
#include "zolvaserver/platform/tcp_caller.h"

namespace {

// A listener on 127.0.0.1 and a child process that opens a dual-stack connection to it
// whenever it reads a byte from its pipe (it keeps every one until it ends).
class Fixture {
 public:
  Fixture() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listener_, 4096) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      std::abort();
    port_ = ntohs(a.sin_port);
    int ask[2];
    if (pipe(ask) != 0) std::abort();
    child_ = fork();
    if (child_ == 0) {
      close(ask[1]);
      serve(ask[0]);
    }
    close(ask[0]);
    ask_ = ask[1];
  }
  ~Fixture() {
    close(ask_);
    waitpid(child_, nullptr, 0);
    for (int fd : accepted_) close(fd);
    close(listener_);
  }

  // A new connection from the child: its peer as the server sees it.
  zolva::TcpEndpoint connect_new() {
    char c = 1;
    if (write(ask_, &c, 1) != 1) std::abort();
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = accept(listener_, reinterpret_cast<sockaddr*>(&peer), &len);
    if (fd < 0) std::abort();
    accepted_.push_back(fd);
    return *zolva::parse_grpc_peer("ipv4:127.0.0.1:" + std::to_string(ntohs(peer.sin_port)));
  }
  uint16_t port() const { return port_; }

 private:
  [[noreturn]] void serve(int ask) {
    std::vector<int> kept;
    char c;
    while (read(ask, &c, 1) == 1) {
      int fd = socket(AF_INET6, SOCK_STREAM, 0);
      sockaddr_in6 to{};
      to.sin6_family = AF_INET6;
      to.sin6_port = htons(port_);
      inet_pton(AF_INET6, "::ffff:127.0.0.1", &to.sin6_addr);
      if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) _exit(1);
      kept.push_back(fd);
    }
    _exit(0);
  }

  int listener_ = -1;
  int ask_ = -1;
  pid_t child_ = -1;
  uint16_t port_ = 0;
  std::vector<int> accepted_;
};

// A new connection each time: the table read, the search for the socket's owner, the token.
void BM_NewConnection(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    state.PauseTiming();
    zolva::TcpEndpoint peer = f.connect_new();
    state.ResumeTiming();
    zolva::TcpCaller caller = zolva::identify_tcp_caller(peer, f.port());
    if (caller.pid == 0) state.SkipWithError("the child's connection was not found");
  }
}
BENCHMARK(BM_NewConnection)->Unit(benchmark::kMicrosecond)->Iterations(200);

// The same connection again: its owner is known, what is left is the table and the token.
void BM_KnownConnection(benchmark::State& state) {
  Fixture f;
  zolva::TcpEndpoint peer = f.connect_new();
  for (auto _ : state) benchmark::DoNotOptimize(zolva::identify_tcp_caller(peer, f.port()));
}
BENCHMARK(BM_KnownConnection)->Unit(benchmark::kMicrosecond);

// One read of the IPv6 connection table, the size that usually fits.
void BM_Ipv6TableRead(benchmark::State& state) {
  Fixture f;
  f.connect_new();
  std::vector<unsigned char> buf(sizeof(w32::MIB_TCP6TABLE_OWNER_PID) +
                                 512 * sizeof(w32::MIB_TCP6ROW_OWNER_PID));
  for (auto _ : state) {
    w32::DWORD size = static_cast<w32::DWORD>(buf.size());
    benchmark::DoNotOptimize(w32::GetExtendedTcpTable(buf.data(), &size, w32::FALSE, AF_INET6,
                                                      w32::TCP_TABLE_OWNER_PID_CONNECTIONS, 0));
  }
}
BENCHMARK(BM_Ipv6TableRead)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
