// Load on a running zolva_server: CLIENTS threads, each with a connection of its own, call one
// method back to back for SECONDS; prints the call rate and the p50/p99 latencies.
//   zolva_api_load_bench PORT Ping|PhysicalDriveList [CLIENTS=8] [SECONDS=5]
// Exit 1 when a call fails (its status is printed), 2 on bad arguments. Not a test.

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "zolvaapi.grpc.pb.h"

namespace {

using Clock = std::chrono::steady_clock;

struct ClientResult {
  std::vector<double> latencies_us;
  int drives = -1;  // drives in the last PhysicalDriveList reply
  grpc::Status failure = grpc::Status::OK;
};

std::shared_ptr<grpc::Channel> connect(const std::string& target, int client) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  // A connection per client, not one shared subchannel.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetInt("zolva.bench.client", client);
  return grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
}

grpc::Status call_once(zvapi::ZolvaAPI::Stub& stub, bool ping, int* drives) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  if (ping) {
    zvapi::PingRequest request;
    request.set_seed(7);
    zvapi::PingReply reply;
    return stub.Ping(&context, request, &reply);
  }
  zvapi::PhysicalDriveListRequest request;
  request.set_all(true);
  zvapi::PhysicalDriveListReply reply;
  grpc::Status status = stub.PhysicalDriveList(&context, request, &reply);
  *drives = reply.physical_drives_size();
  return status;
}

void run_client(const std::string& target, int client, bool ping, Clock::time_point start,
                Clock::time_point end, std::atomic<bool>& failed, ClientResult& out) {
  auto channel = connect(target, client);
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(5))) {
    out.failure = grpc::Status(grpc::StatusCode::UNAVAILABLE, "cannot connect");
    failed = true;
    return;
  }
  auto stub = zvapi::ZolvaAPI::NewStub(channel);
  out.latencies_us.reserve(1 << 18);
  // Calls before `start` warm the connection up and are not counted.
  for (;;) {
    const auto t0 = Clock::now();
    if (t0 >= end || failed) return;
    grpc::Status status = call_once(*stub, ping, &out.drives);
    const auto t1 = Clock::now();
    if (!status.ok()) {
      out.failure = status;
      failed = true;
      return;
    }
    if (t0 >= start && t1 <= end)
      out.latencies_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
}

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const size_t at = std::min(sorted.size() - 1, static_cast<size_t>(p * sorted.size()));
  return sorted[at];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PORT Ping|PhysicalDriveList [CLIENTS] [SECONDS]\n", argv[0]);
    return 2;
  }
  const std::string target = std::string("127.0.0.1:") + argv[1];
  const std::string method = argv[2];
  if (method != "Ping" && method != "PhysicalDriveList") return 2;
  const int clients = argc > 3 ? std::atoi(argv[3]) : 8;
  const double seconds = argc > 4 ? std::atof(argv[4]) : 5.0;
  if (clients < 1 || seconds <= 0) return 2;

  const auto start = Clock::now() + std::chrono::milliseconds(500);
  const auto end = start + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(seconds));
  std::atomic<bool> failed{false};
  std::vector<ClientResult> results(static_cast<size_t>(clients));
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i)
    threads.emplace_back(run_client, target, i, method == "Ping", start, end, std::ref(failed),
                         std::ref(results[static_cast<size_t>(i)]));
  for (auto& t : threads) t.join();

  std::vector<double> all;
  int drives = -1;
  for (const ClientResult& r : results) {
    if (!r.failure.ok()) {
      std::fprintf(stderr, "%s failed: %d %s\n", method.c_str(),
                   static_cast<int>(r.failure.error_code()), r.failure.error_message().c_str());
      return 1;
    }
    all.insert(all.end(), r.latencies_us.begin(), r.latencies_us.end());
    drives = std::max(drives, r.drives);
  }
  std::sort(all.begin(), all.end());
  std::printf("%-18s clients %d  calls %zu  %.0f calls/s  p50 %.0f us  p99 %.0f us", method.c_str(),
              clients, all.size(), all.size() / seconds, percentile(all, 0.50),
              percentile(all, 0.99));
  if (drives >= 0) std::printf("  drives %d", drives);
  std::printf("\n");
  return 0;
}
