#include "zolvaserver/base/api_caller_check.h"

#include <fmt/format.h>
#include <grpc/grpc_security.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "zolvaserver/base/log_rate_limit.h"
#include "zolvaserver/platform/tcp_caller.h"

namespace zolva {

namespace {

// Connections whose verdicts are kept at most; beyond it the cache starts afresh (a live
// connection is then merely looked up again).
constexpr size_t kMaxConnections = 4096;

// One connection's verdict. `connection` is the connection's auth context, of which the entry
// holds a reference: while it does, no other connection can have the same context address,
// so a call whose context differs came over another connection with the same peer text.
// `serial` names the entry: a lookup's result lands only in the entry it was made for.
struct Verdict {
  enum class Stage { kQueued, kRunning, kReady };
  grpc_auth_context* connection = nullptr;
  uint64_t serial = 0;
  Stage stage = Stage::kQueued;
  TcpCaller caller;
};

struct Lookup {
  std::string peer;
  uint64_t serial = 0;
};

// The lookups are made by one background thread, in rounds: each round reads the connection
// tables once for every connection queued when it began, so that many new connections (a
// caller without rights opening them one after another) cost one table read per round, not
// one each, and a checked call waits at most for the round under way and its own. A round
// decides each connection by its own rows only, and only connections that were made before
// its read began (each was queued by a call over it), so no verdict passes to another
// connection.
class CallerCache {
 public:
  ~CallerCache() { clear(); }

  // The verdict for `peer` over `connection` (a reference the cache takes over): the one known,
  // or that of the round that looks it up, which this call waits for.
  TcpCaller verdict(const std::string& peer, grpc_auth_context* connection) {
    if (!connection) return look_up({peer}).front();  // no connection identity: nothing kept
    std::unique_lock<std::mutex> lock(mutex_);
    bool given = false;  // the reference went to an entry
    while (true) {
      auto it = entries_.find(peer);
      if (it != entries_.end() && it->second.connection == connection) {
        Verdict& v = it->second;
        if (!given) grpc_auth_context_release(connection);  // the entry keeps its own
        given = true;
        if (v.stage == Verdict::Stage::kReady) return v.caller;
        if (v.stage == Verdict::Stage::kQueued && !worker_started_) {
          v.stage = Verdict::Stage::kRunning;  // no background thread: looked up here
          return finish_alone(lock, peer, v.serial);
        }
        changed_.wait(lock);
        continue;
      }
      if (given) {
        // The entry went (the cache started afresh): looked up here, without keeping it.
        lock.unlock();
        return look_up({peer}).front();
      }
      queue_lookup(peer, connection);
      given = true;
    }
  }

  // Queues the lookup of a connection not known yet; takes over the reference `connection`.
  void prefetch(const std::string& peer, grpc_auth_context* connection) {
    if (!connection) return;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(peer);
    if (it != entries_.end() && it->second.connection == connection) {
      grpc_auth_context_release(connection);
      return;
    }
    queue_lookup(peer, connection);
  }

  void hold(bool held) {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = held;
    queued_.notify_all();
  }

  std::atomic<uint16_t> server_port{0};
  std::atomic<uint64_t> lookups{0};
  std::atomic<uint64_t> rounds{0};

 private:
  // One round: the callers of `peers`, from one read of the tables.
  std::vector<TcpCaller> look_up(const std::vector<std::string>& peers) {
    lookups.fetch_add(peers.size());
    rounds.fetch_add(1);
    std::vector<TcpEndpoint> endpoints;
    std::vector<size_t> at;  // index into endpoints of each peer, or npos
    for (const std::string& peer : peers) {
      auto endpoint = parse_grpc_peer(peer);
      at.push_back(endpoint ? endpoints.size() : std::string::npos);
      if (endpoint) endpoints.push_back(*endpoint);
    }
    std::vector<TcpCaller> found;
    if (!endpoints.empty()) found = identify_tcp_callers(endpoints, server_port.load());
    std::vector<TcpCaller> callers(peers.size());
    for (size_t i = 0; i < peers.size(); ++i) {
      if (at[i] != std::string::npos) {
        callers[i] = found[at[i]];
      } else {
        callers[i].seen = "the peer is no TCP endpoint";
      }
    }
    return callers;
  }

  // A new queued entry for `connection` (its reference taken over) in place of any other for
  // `peer`, and the background thread started when it is not yet. Requires mutex_.
  void queue_lookup(const std::string& peer, grpc_auth_context* connection) {
    if (entries_.size() >= kMaxConnections) clear_locked();
    Verdict& v = entries_[peer];
    if (v.connection) grpc_auth_context_release(v.connection);
    v.connection = connection;
    v.serial = ++last_serial_;
    v.stage = Verdict::Stage::kQueued;
    v.caller = TcpCaller{};
    if (!worker_started_) {
      // Lives as long as the cache: the process. Without it, each connection is looked up by
      // its first checked call.
      try {
        std::thread([this] { work(); }).detach();
      } catch (const std::system_error&) {
        return;
      }
      worker_started_ = true;
    }
    queue_.push_back(Lookup{peer, v.serial});
    queued_.notify_one();
  }

  // Looks `peer` up without the lock (it reads the whole TCP table), then keeps the result in
  // the entry `serial` when that is still there and wakes those waiting for it.
  TcpCaller finish_alone(std::unique_lock<std::mutex>& lock, const std::string& peer,
                         uint64_t serial) {
    lock.unlock();
    TcpCaller caller = look_up({peer}).front();
    lock.lock();
    if (auto it = entries_.find(peer); it != entries_.end() && it->second.serial == serial) {
      it->second.caller = caller;
      it->second.stage = Verdict::Stage::kReady;
    }
    changed_.notify_all();
    return caller;
  }

  // The background thread: a round for all queued lookups whose entries are still waiting.
  void work() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      queued_.wait(lock, [this] { return !queue_.empty() && !held_; });
      std::vector<Lookup> round;
      for (Lookup& next : queue_) {
        auto it = entries_.find(next.peer);
        if (it == entries_.end() || it->second.serial != next.serial ||
            it->second.stage != Verdict::Stage::kQueued)
          continue;
        it->second.stage = Verdict::Stage::kRunning;
        round.push_back(std::move(next));
      }
      queue_.clear();
      if (round.empty()) continue;
      std::vector<std::string> peers;
      for (const Lookup& l : round) peers.push_back(l.peer);
      lock.unlock();
      std::vector<TcpCaller> callers = look_up(peers);
      lock.lock();
      for (size_t i = 0; i < round.size(); ++i) {
        auto it = entries_.find(round[i].peer);
        if (it == entries_.end() || it->second.serial != round[i].serial) continue;
        it->second.caller = std::move(callers[i]);
        it->second.stage = Verdict::Stage::kReady;
      }
      changed_.notify_all();
    }
  }

  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    clear_locked();
  }
  // Requires mutex_. Waiters find their entry gone and look their connection up themselves.
  void clear_locked() {
    for (auto& [peer, v] : entries_)
      if (v.connection) grpc_auth_context_release(v.connection);
    entries_.clear();
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;         // an entry became ready, or the entries went
  std::condition_variable queued_;          // a lookup was queued, or the hold ended
  std::map<std::string, Verdict> entries_;  // guarded by mutex_; peer text -> verdict
  std::deque<Lookup> queue_;                // guarded by mutex_
  uint64_t last_serial_ = 0;                // guarded by mutex_
  bool worker_started_ = false;             // guarded by mutex_
  bool held_ = false;                       // guarded by mutex_
};

CallerCache& cache() {
  static CallerCache* instance = new CallerCache;  // never destroyed: calls may end after exit
  return *instance;
}

}  // namespace

void set_api_caller_server_port(uint16_t port) {
  cache().server_port.store(port);
}

uint64_t api_caller_lookups() {
  return cache().lookups.load();
}

uint64_t api_caller_lookup_rounds() {
  return cache().rounds.load();
}

void hold_api_caller_lookups_for_testing(bool held) {
  cache().hold(held);
}

grpc::Status check_api_caller(grpc::ServerContextBase* ctx, const char* call) {
  if (!ctx || !ctx->c_call()) return grpc::Status::OK;  // a call made within this process
  grpc_auth_context* connection = grpc_call_auth_context(ctx->c_call());
  TcpCaller caller = cache().verdict(ctx->peer(), connection);
  if (caller.administrator) return grpc::Status::OK;
  // Any local program can call as often as it likes: one line per caller and call in 10 s.
  static LogRateLimit refusals(std::chrono::seconds(10));
  const std::string key =
      (caller.pid != 0 ? "PID " + std::to_string(caller.pid) : "no owner") + " " + call;
  const std::optional<uint64_t> left_out = refusals.admit(key, LogRateLimit::Clock::now());
  if (!left_out) return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, kAdminRightsRequiredText);
  const std::string more =
      *left_out == 0 ? "" : fmt::format(" ({} more refused since the last line)", *left_out);
  if (caller.pid != 0) {
    spdlog::warn("{} refused: the calling process (PID: {}) has no administrator rights{}", call,
                 caller.pid, more);
  } else {
    spdlog::warn(
        "{} refused: no process of this machine owns the caller's connection ({}); the lookup "
        "saw: {}{}",
        call, ctx->peer(), caller.seen, more);
  }
  return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, kAdminRightsRequiredText);
}

void prefetch_api_caller(grpc::ServerContextBase* ctx) {
  if (!ctx || !ctx->c_call()) return;
  cache().prefetch(ctx->peer(), grpc_call_auth_context(ctx->c_call()));
}

}  // namespace zolva
