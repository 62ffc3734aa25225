#include "zolvaserver/base/api_caller_check.h"

#include <grpc/grpc_security.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "zolvaserver/platform/tcp_caller.h"

namespace zolva {

namespace {

// Connections whose verdicts are kept at most; beyond it the cache starts afresh (a live
// connection is then merely looked up again).
constexpr size_t kMaxConnections = 4096;

// Lookups waiting for the background thread at most; a connection beyond them is looked up by
// its first checked call, so that many new connections cannot hold another one's check back.
constexpr size_t kMaxQueuedLookups = 64;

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

class CallerCache {
 public:
  ~CallerCache() { clear(); }

  // The verdict for `peer` over `connection` (a reference the cache takes over). One that is
  // under way is waited for; one still queued for the background thread is taken over.
  TcpCaller verdict(const std::string& peer, grpc_auth_context* connection) {
    if (!connection) return look_up(peer);  // no connection identity: nothing can be kept
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      auto it = entries_.find(peer);
      if (it == entries_.end() || it->second.connection != connection) break;
      Verdict& v = it->second;
      if (v.stage == Verdict::Stage::kReady) {
        grpc_auth_context_release(connection);
        return v.caller;
      }
      if (v.stage == Verdict::Stage::kQueued) {
        v.stage = Verdict::Stage::kRunning;
        grpc_auth_context_release(connection);  // the entry keeps its own
        return finish(lock, peer, v.serial);
      }
      changed_.wait(lock);  // the background thread is looking it up
    }
    const uint64_t serial = start_entry(peer, connection, Verdict::Stage::kRunning);
    return finish(lock, peer, serial);
  }

  // Queues the lookup of a connection not known yet for the background thread; takes over the
  // reference `connection`.
  void prefetch(const std::string& peer, grpc_auth_context* connection) {
    if (!connection) return;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(peer);
    if ((it != entries_.end() && it->second.connection == connection) ||
        queue_.size() >= kMaxQueuedLookups) {
      grpc_auth_context_release(connection);
      return;
    }
    const uint64_t serial = start_entry(peer, connection, Verdict::Stage::kQueued);
    if (!worker_started_) {
      // Lives as long as the cache: the process. Without it, the queued entry is looked up by
      // the connection's first checked call.
      try {
        std::thread([this] { work(); }).detach();
      } catch (const std::system_error&) {
        return;
      }
      worker_started_ = true;
    }
    queue_.push_back(Lookup{peer, serial});
    queued_.notify_one();
  }

  std::atomic<uint16_t> server_port{0};
  std::atomic<uint64_t> lookups{0};

 private:
  TcpCaller look_up(const std::string& peer) {
    lookups.fetch_add(1);
    auto endpoint = parse_grpc_peer(peer);
    return endpoint ? identify_tcp_caller(*endpoint, server_port.load()) : TcpCaller{};
  }

  // A new entry for `connection` in place of any other for `peer`. Requires mutex_.
  uint64_t start_entry(const std::string& peer, grpc_auth_context* connection,
                       Verdict::Stage stage) {
    if (entries_.size() >= kMaxConnections) clear_locked();
    Verdict& v = entries_[peer];
    if (v.connection) grpc_auth_context_release(v.connection);
    v.connection = connection;
    v.serial = ++last_serial_;
    v.stage = stage;
    v.caller = TcpCaller{};
    return v.serial;
  }

  // Looks `peer` up without the lock (it reads the whole TCP table), then keeps the result in
  // the entry `serial` when that is still there and wakes those waiting for it.
  TcpCaller finish(std::unique_lock<std::mutex>& lock, const std::string& peer, uint64_t serial) {
    lock.unlock();
    TcpCaller caller = look_up(peer);
    lock.lock();
    if (auto it = entries_.find(peer); it != entries_.end() && it->second.serial == serial) {
      it->second.caller = caller;
      it->second.stage = Verdict::Stage::kReady;
    }
    changed_.notify_all();
    return caller;
  }

  // The background thread: the queued lookups in turn, each unless a call has taken it over.
  void work() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      queued_.wait(lock, [this] { return !queue_.empty(); });
      Lookup next = std::move(queue_.front());
      queue_.pop_front();
      auto it = entries_.find(next.peer);
      if (it == entries_.end() || it->second.serial != next.serial ||
          it->second.stage != Verdict::Stage::kQueued)
        continue;
      it->second.stage = Verdict::Stage::kRunning;
      finish(lock, next.peer, next.serial);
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
  std::condition_variable queued_;          // a lookup was queued
  std::map<std::string, Verdict> entries_;  // guarded by mutex_; peer text -> verdict
  std::deque<Lookup> queue_;                // guarded by mutex_
  uint64_t last_serial_ = 0;                // guarded by mutex_
  bool worker_started_ = false;             // guarded by mutex_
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

grpc::Status check_api_caller(grpc::ServerContextBase* ctx, const char* call) {
  if (!ctx || !ctx->c_call()) return grpc::Status::OK;  // a call made within this process
  grpc_auth_context* connection = grpc_call_auth_context(ctx->c_call());
  TcpCaller caller = cache().verdict(ctx->peer(), connection);
  if (caller.administrator) return grpc::Status::OK;
  if (caller.pid != 0) {
    spdlog::warn("{} refused: the calling process (PID: {}) has no administrator rights", call,
                 caller.pid);
  } else {
    spdlog::warn("{} refused: no process of this machine owns the caller's connection ({})", call,
                 ctx->peer());
  }
  return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, kAdminRightsRequiredText);
}

void prefetch_api_caller(grpc::ServerContextBase* ctx) {
  if (!ctx || !ctx->c_call()) return;
  cache().prefetch(ctx->peer(), grpc_call_auth_context(ctx->c_call()));
}

}  // namespace zolva
