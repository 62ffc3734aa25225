// What the tool's listener check costs a run (client/listener_check.h): the listener tables of
// both families with their owners and the owners' tokens, against a listener of this process
// on 127.0.0.1 (the service's place) and against a port nothing listens on.
//
//   zolvactl/testing/fake/zolvactl_listener_check_bench [--benchmark_repetitions=5]
//
// Each run of the tool is a new process whose simulated table has found no owner yet: the
// first case, one check, is that (run the program several times for several samples); the
// later cases repeat the check with the owners known. BM_WholeListenerTables is what the check
// read before it asked for the listeners of its port alone: both families' whole listener tables
// with every owner (on this machine a listener without a visible owner makes that a read of
// every process's descriptors).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "w32/w32.h"
#include "zolvactl/client/listener_check.h"

namespace {

uint16_t listen_here(int* fd) {
  *fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(*fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(*fd, 4) != 0 ||
      getsockname(*fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    std::abort();
  return ntohs(a.sin_port);
}

void BM_FirstCheckOfAProcess(benchmark::State& state) {
  int fd = -1;
  const uint16_t port = listen_here(&fd);
  for (auto _ : state) benchmark::DoNotOptimize(zolvactl::client::CheckServiceListener(port));
  close(fd);
}
BENCHMARK(BM_FirstCheckOfAProcess)->Iterations(1)->Unit(benchmark::kMillisecond);

// w32's families, taken where the socket headers' macros of the same names are out of the way.
#pragma push_macro("AF_INET")
#pragma push_macro("AF_INET6")
#undef AF_INET
#undef AF_INET6
constexpr w32::ULONG kTableV4 = w32::AF_INET, kTableV6 = w32::AF_INET6;
#pragma pop_macro("AF_INET6")
#pragma pop_macro("AF_INET")

// One whole listener table with its owners; false when it cannot be read.
bool read_whole_listener_table(w32::ULONG family) {
  std::vector<unsigned char> buf(1 << 16);
  w32::DWORD size = static_cast<w32::DWORD>(buf.size());
  return w32::GetExtendedTcpTable(buf.data(), &size, w32::FALSE, family,
                                  w32::TCP_TABLE_OWNER_PID_LISTENER, 0) == w32::NO_ERROR;
}

void BM_WholeListenerTables(benchmark::State& state) {
  int fd = -1;
  listen_here(&fd);
  for (auto _ : state) {
    if (!read_whole_listener_table(kTableV4) || !read_whole_listener_table(kTableV6))
      state.SkipWithError("a listener table was not read");
  }
  close(fd);
}
// The first read of a process (each run of the tool was one), then later ones.
BENCHMARK(BM_WholeListenerTables)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholeListenerTables)->Unit(benchmark::kMillisecond);

void BM_ServiceListener(benchmark::State& state) {
  int fd = -1;
  const uint16_t port = listen_here(&fd);
  for (auto _ : state) {
    if (zolvactl::client::CheckServiceListener(port) !=
        zolvactl::client::ListenerVerdict::kAdministrator)
      state.SkipWithError("the listener is not this process's");
  }
  close(fd);
}
BENCHMARK(BM_ServiceListener)->Unit(benchmark::kMillisecond);

void BM_NothingListens(benchmark::State& state) {
  int fd = -1;
  const uint16_t port = listen_here(&fd);
  close(fd);
  for (auto _ : state) benchmark::DoNotOptimize(zolvactl::client::CheckServiceListener(port));
}
BENCHMARK(BM_NothingListens)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
