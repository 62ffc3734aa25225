#include "zolvaserver/base/api_caller_check.h"

#include <grpc/grpc_security.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "zolvaserver/platform/tcp_caller.h"

namespace zolva {

namespace {

// Connections whose verdicts are kept at most; beyond it the cache starts afresh (a live
// connection is then merely looked up again).
constexpr size_t kMaxConnections = 4096;

// One connection's verdict. `connection` is the connection's auth context, of which the entry
// holds a reference: while it does, no other connection can have the same context address,
// so a call whose context differs came over another connection with the same peer text.
struct Verdict {
  grpc_auth_context* connection = nullptr;
  TcpCaller caller;
};

class CallerCache {
 public:
  ~CallerCache() { clear(); }

  // The verdict for `peer` over `connection` (a reference the cache takes over), looked up
  // when it is not known yet.
  TcpCaller verdict(const std::string& peer, grpc_auth_context* connection) {
    if (!connection) return look_up(peer);  // no connection identity: nothing can be kept
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = entries_.find(peer);
      if (it != entries_.end() && it->second.connection == connection) {
        TcpCaller known = it->second.caller;
        grpc_auth_context_release(connection);
        return known;
      }
    }
    // The lookup reads the whole TCP table: not under the lock.
    TcpCaller caller = look_up(peer);
    std::lock_guard<std::mutex> lock(mutex_);
    if (entries_.size() >= kMaxConnections) clear_locked();
    Verdict& v = entries_[peer];
    if (v.connection) grpc_auth_context_release(v.connection);
    v.connection = connection;
    v.caller = caller;
    return caller;
  }

  std::atomic<uint16_t> server_port{0};
  std::atomic<uint64_t> lookups{0};

 private:
  TcpCaller look_up(const std::string& peer) {
    lookups.fetch_add(1);
    auto endpoint = parse_grpc_peer(peer);
    return endpoint ? identify_tcp_caller(*endpoint, server_port.load()) : TcpCaller{};
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    clear_locked();
  }
  void clear_locked() {
    for (auto& [peer, v] : entries_)
      if (v.connection) grpc_auth_context_release(v.connection);
    entries_.clear();
  }

  std::mutex mutex_;
  std::map<std::string, Verdict> entries_;  // guarded by mutex_; peer text -> verdict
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

}  // namespace zolva
