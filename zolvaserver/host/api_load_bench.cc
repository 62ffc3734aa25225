// Load on a running zolva_server: CLIENTS connections, each closed-loop with one call in flight,
// call one method back to back for SECONDS; prints the call rate and the p50/p99 latencies.
//   zolva_api_load_bench PORT Ping|PhysicalDriveList [CLIENTS=8] [SECONDS=5] [options]
// Options:
//   --api=async      (default) completion queues: each of THREADS threads drives its share of
//                    the connections and starts a connection's next call itself, so the
//                    generator adds no thread hand-off of its own
//   --api=callback   the callback client API (completions run on the library's threads)
//   --api=sync       a thread per connection making blocking calls
//   --threads=N      threads of --api=async (default 1: one thread polling one queue takes
//                    every completion itself; a second thread is woken by the first for its
//                    completions, which costs more here than it gains)
//   --arg=NAME=INT   an integer channel argument for every connection (repeatable)
//   --server-pid=PID also print the CPU time PID used during the measured window
// The generator's own CPU use is printed as well ("cpu": CPUs busy on average), so that a
// figure can be shown to be the server's. Exit 1 when a call fails (its status is printed), 2
// on bad arguments. Not a test.

#include <absl/synchronization/mutex.h>
#include <grpcpp/grpcpp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "zolvaapi.grpc.pb.h"

namespace {

using Clock = std::chrono::steady_clock;

enum class Api { kAsync, kCallback, kSync };

struct Options {
  std::string target;
  bool ping = true;
  int clients = 8;
  double seconds = 5.0;
  Api api = Api::kAsync;
  int threads = 0;
  long server_pid = 0;
  std::vector<std::pair<std::string, int>> int_args;  // extra channel arguments
};

// One connection: its channel, its call in flight, and the latencies it measured.
struct Connection {
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<zvapi::ZolvaAPI::Stub> stub;
  std::unique_ptr<grpc::ClientContext> context;
  std::unique_ptr<grpc::ClientContext> retired_context;
  zvapi::PingRequest ping_request;
  zvapi::PingReply ping_reply;
  zvapi::PhysicalDriveListRequest list_request;
  zvapi::PhysicalDriveListReply list_reply;
  std::unique_ptr<grpc::ClientAsyncResponseReader<zvapi::PingReply>> ping_call;
  std::unique_ptr<grpc::ClientAsyncResponseReader<zvapi::PhysicalDriveListReply>> list_call;
  grpc::Status status;
  Clock::time_point started;
  std::vector<double> latencies_us;
  bool ping = true;
  int drives = -1;  // drives in the last PhysicalDriveList reply
  grpc::Status failure = grpc::Status::OK;
};

std::shared_ptr<grpc::Channel> connect(const Options& o, int client) {
  grpc::ChannelArguments args;
  for (const auto& [name, value] : o.int_args) args.SetInt(name, value);
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  // A connection per client, not one shared subchannel.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetInt("zolva.bench.client", client);
  return grpc::CreateCustomChannel(o.target, grpc::InsecureChannelCredentials(), args);
}

std::unique_ptr<grpc::ClientContext> fresh_context() {
  auto context = std::make_unique<grpc::ClientContext>();
  context->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  return context;
}

// The window calls are counted in; calls before `start` warm the connections up.
struct Window {
  Clock::time_point start;
  Clock::time_point end;
};

// Records a finished call; false when the connection is to stop (window over, or a failure).
bool record(Connection& c, const Window& w, std::atomic<bool>& failed) {
  const auto now = Clock::now();
  if (!c.status.ok()) {
    c.failure = c.status;
    failed = true;
    return false;
  }
  if (!c.ping) c.drives = c.list_reply.physical_drives_size();
  if (c.started >= w.start && now <= w.end)
    c.latencies_us.push_back(std::chrono::duration<double, std::micro>(now - c.started).count());
  return now < w.end && !failed;
}

void prepare(Connection& c, bool ping) {
  // The finished call's context lives one call longer: a callback may be running on it.
  c.retired_context = std::move(c.context);
  c.context = fresh_context();
  c.status = grpc::Status::OK;
  c.started = Clock::now();
  if (ping) {
    c.ping_request.set_seed(7);
    c.ping_reply.Clear();
  } else {
    c.list_request.set_all(true);
    c.list_reply.Clear();
  }
}

void start_async(Connection& c, bool ping, grpc::CompletionQueue& cq) {
  prepare(c, ping);
  if (ping) {
    c.ping_call = c.stub->AsyncPing(c.context.get(), c.ping_request, &cq);
    c.ping_call->Finish(&c.ping_reply, &c.status, &c);
  } else {
    c.list_call = c.stub->AsyncPhysicalDriveList(c.context.get(), c.list_request, &cq);
    c.list_call->Finish(&c.list_reply, &c.status, &c);
  }
}

void run_async_thread(std::vector<Connection*> mine, bool ping, const Window& w,
                      std::atomic<bool>& failed) {
  grpc::CompletionQueue cq;
  size_t in_flight = 0;
  for (Connection* c : mine) {
    start_async(*c, ping, cq);
    ++in_flight;
  }
  void* tag = nullptr;
  bool ok = false;
  while (in_flight > 0 && cq.Next(&tag, &ok)) {
    Connection& c = *static_cast<Connection*>(tag);
    if (record(c, w, failed)) {
      start_async(c, ping, cq);
    } else {
      --in_flight;
    }
  }
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
}

// The callback API: a finished call starts the connection's next one from its callback.
struct CallbackRun {
  bool ping;
  Window window;
  std::atomic<bool>& failed;
  std::mutex mutex;
  std::condition_variable done;
  int running = 0;

  void start(Connection& c) {
    prepare(c, ping);
    auto finished = [this, &c](grpc::Status status) {
      c.status = std::move(status);
      if (record(c, window, failed)) {
        start(c);
        return;
      }
      std::lock_guard<std::mutex> lock(mutex);
      if (--running == 0) done.notify_all();
    };
    if (ping) {
      c.stub->async()->Ping(c.context.get(), &c.ping_request, &c.ping_reply, finished);
    } else {
      c.stub->async()->PhysicalDriveList(c.context.get(), &c.list_request, &c.list_reply, finished);
    }
  }
};

void run_sync_thread(Connection& c, bool ping, const Window& w, std::atomic<bool>& failed) {
  for (;;) {
    prepare(c, ping);
    if (ping) {
      c.status = c.stub->Ping(c.context.get(), c.ping_request, &c.ping_reply);
    } else {
      c.status = c.stub->PhysicalDriveList(c.context.get(), c.list_request, &c.list_reply);
    }
    if (!record(c, w, failed)) return;
  }
}

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const size_t at = std::min(sorted.size() - 1, static_cast<size_t>(p * sorted.size()));
  return sorted[at];
}

// CPU seconds and context switches of this process.
struct Usage {
  double cpu = 0;
  double switches = 0;
};

Usage own_usage() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return {usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
              (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6,
          static_cast<double>(usage.ru_nvcsw + usage.ru_nivcsw)};
}

// Context switches of `pid`'s live threads (threads that ended meanwhile are not counted).
double process_switches(long pid) {
  double total = 0;
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
          line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        total += std::atof(line.c_str() + line.find(':') + 1);
  }
  return total;
}

// User plus system CPU seconds of `pid` from /proc, or -1.
double process_cpu_seconds(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return -1;
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i == 14 || i == 15) ticks += std::atof(field.c_str());  // utime, stime
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void sleep_until(Clock::time_point t) {
  std::this_thread::sleep_until(t);
}

bool parse(int argc, char** argv, Options& o) {
  if (argc < 3) return false;
  o.target = std::string("127.0.0.1:") + argv[1];
  const std::string method = argv[2];
  if (method != "Ping" && method != "PhysicalDriveList") return false;
  o.ping = method == "Ping";
  int positional = 0;
  for (int i = 3; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--api=", 0) == 0) {
      const std::string v = a.substr(6);
      if (v == "async") {
        o.api = Api::kAsync;
      } else if (v == "callback") {
        o.api = Api::kCallback;
      } else if (v == "sync") {
        o.api = Api::kSync;
      } else {
        return false;
      }
    } else if (a.rfind("--threads=", 0) == 0) {
      o.threads = std::atoi(a.c_str() + 10);
      if (o.threads < 1) return false;
    } else if (a.rfind("--arg=", 0) == 0 && a.find('=', 6) != std::string::npos) {
      const size_t eq = a.find('=', 6);
      o.int_args.emplace_back(a.substr(6, eq - 6), std::atoi(a.c_str() + eq + 1));
    } else if (a.rfind("--server-pid=", 0) == 0) {
      o.server_pid = std::atol(a.c_str() + 13);
    } else if (positional == 0) {
      o.clients = std::atoi(a.c_str());
      ++positional;
    } else if (positional == 1) {
      o.seconds = std::atof(a.c_str());
      ++positional;
    } else {
      return false;
    }
  }
  return o.clients >= 1 && o.seconds > 0;
}

// Opens the connection of each client: false after saying which target could not be reached.
bool connect_all(const Options& o, std::vector<Connection>& connections) {
  for (int i = 0; i < o.clients; ++i) {
    Connection& c = connections[static_cast<size_t>(i)];
    c.channel = connect(o, i);
    if (!c.channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(5))) {
      std::fprintf(stderr, "cannot connect to %s\n", o.target.c_str());
      return false;
    }
    c.stub = zvapi::ZolvaAPI::NewStub(c.channel);
    c.ping = o.ping;
    c.latencies_us.reserve(1 << 18);
  }
  return true;
}

// This process's and the server's CPU time and context switches at the window's two ends.
struct WindowUsage {
  Usage own[2];
  double server_cpu[2] = {0, 0};
  double server_switches[2] = {0, 0};

  // Measures at the window's start and end only (the caller's thread sleeps in between).
  void measure(const Options& o, const Window& w) {
    for (int i = 0; i < 2; ++i) {
      sleep_until(i == 0 ? w.start : w.end);
      own[i] = own_usage();
      if (o.server_pid > 0) {
        server_cpu[i] = process_cpu_seconds(o.server_pid);
        server_switches[i] = process_switches(o.server_pid);
      }
    }
  }
};

// Runs the clients through the window on the chosen API; the number of client threads used.
int run_clients(const Options& o, std::vector<Connection>& connections, const Window& w,
                std::atomic<bool>& failed) {
  if (o.api == Api::kAsync) {
    const int threads_used = o.threads > 0 ? std::min(o.threads, o.clients) : 1;
    std::vector<std::vector<Connection*>> shares(static_cast<size_t>(threads_used));
    for (size_t i = 0; i < connections.size(); ++i)
      shares[i % shares.size()].push_back(&connections[i]);
    std::vector<std::thread> pool;
    for (auto& share : shares)
      pool.emplace_back(run_async_thread, share, o.ping, std::cref(w), std::ref(failed));
    for (auto& t : pool) t.join();
    return threads_used;
  }
  if (o.api == Api::kCallback) {
    CallbackRun run{o.ping, w, failed, {}, {}, o.clients};
    for (Connection& c : connections) run.start(c);
    std::unique_lock<std::mutex> lock(run.mutex);
    run.done.wait(lock, [&] { return run.running == 0; });
    return 0;
  }
  std::vector<std::thread> pool;
  for (Connection& c : connections)
    pool.emplace_back(run_sync_thread, std::ref(c), o.ping, std::cref(w), std::ref(failed));
  for (auto& t : pool) t.join();
  return o.clients;
}

// Prints the one result line: 0, or 1 after naming a failed call.
int report(const Options& o, const std::vector<Connection>& connections, const WindowUsage& u,
           int threads_used) {
  const char* method = o.ping ? "Ping" : "PhysicalDriveList";
  std::vector<double> all;
  int drives = -1;
  for (const Connection& c : connections) {
    if (!c.failure.ok()) {
      std::fprintf(stderr, "%s failed: %d %s\n", method, static_cast<int>(c.failure.error_code()),
                   c.failure.error_message().c_str());
      return 1;
    }
    all.insert(all.end(), c.latencies_us.begin(), c.latencies_us.end());
    drives = std::max(drives, c.drives);
  }
  std::sort(all.begin(), all.end());
  std::printf("%-18s clients %d  calls %zu  %.0f calls/s  p50 %.0f us  p99 %.0f us", method,
              o.clients, all.size(), all.size() / o.seconds, percentile(all, 0.50),
              percentile(all, 0.99));
  if (!o.ping) std::printf("  drives %d", drives);
  const char* api = o.api == Api::kAsync ? "async" : o.api == Api::kCallback ? "callback" : "sync";
  // CPU per call: a figure that depends less on what else the machine runs than the rate.
  const double calls = std::max<double>(1, static_cast<double>(all.size()));
  std::printf("  [%s, %d threads, cpu %.2f = %.0f us/call, %.1f switches/call", api, threads_used,
              (u.own[1].cpu - u.own[0].cpu) / o.seconds,
              (u.own[1].cpu - u.own[0].cpu) * 1e6 / calls,
              (u.own[1].switches - u.own[0].switches) / calls);
  if (o.server_pid > 0 && u.server_cpu[0] >= 0 && u.server_cpu[1] >= 0)
    std::printf("; server cpu %.2f = %.0f us/call, %.1f switches/call",
                (u.server_cpu[1] - u.server_cpu[0]) / o.seconds,
                (u.server_cpu[1] - u.server_cpu[0]) * 1e6 / calls,
                (u.server_switches[1] - u.server_switches[0]) / calls);
  std::printf("]\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Debian's abseil checks every mutex acquisition for lock-order cycles (a global graph under
  // one lock); that is the library's debugging aid, not the load this program is to make.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  Options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: %s PORT Ping|PhysicalDriveList [CLIENTS] [SECONDS] "
                 "[--api=async|callback|sync] [--threads=N] [--arg=NAME=INT] [--server-pid=PID]\n",
                 argv[0]);
    return 2;
  }
  std::vector<Connection> connections(static_cast<size_t>(o.clients));
  if (!connect_all(o, connections)) return 1;

  Window w;
  w.start = Clock::now() + std::chrono::milliseconds(500);
  w.end = w.start +
          std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  std::atomic<bool> failed{false};
  WindowUsage usage;
  std::thread meter([&] { usage.measure(o, w); });  // CPU time over the measured window only
  const int threads_used = run_clients(o, connections, w, failed);
  meter.join();
  return report(o, connections, usage, threads_used);
}
