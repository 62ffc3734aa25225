#pragma once

// The API server: plaintext gRPC on the loopback address, with the default health service and
// v1alpha server reflection beside the registered services.

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zolva {

// How long a stop lets the calls in progress run before the remaining ones are cancelled.
inline constexpr std::chrono::seconds kServerShutdownGrace{30};

// "127.0.0.1:" + port in decimal (a minus sign when negative).
std::string api_address(int32_t port);

// Whether a server may listen on `port` (1 to 65535).
bool valid_api_port(int32_t port);

// The calls in progress on one server, of every service it serves: a call counts from the
// moment it is matched to its method until it has ended. Thread-safe.
class CallsInProgress {
 public:
  void started();
  void ended();
  int count() const;
  // Waits until no call is in progress, `stop()` was called or `deadline` has passed; whether
  // no call is in progress.
  bool wait_idle(std::chrono::steady_clock::time_point deadline);
  // Ends every wait_idle.
  void stop();

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;         // mutex_
  bool stopped_ = false;  // mutex_
};

// Builds and starts the server on `address` with `services` registered in order; every call
// it serves is counted in `calls`. The port is bound exclusively (no port sharing), so a port
// already in use fails here. Null with `error` set (naming the reason) when the server cannot
// be built or its port not bound.
std::unique_ptr<grpc::Server> build_api_server(const std::string& address,
                                               const std::vector<grpc::Service*>& services,
                                               std::shared_ptr<CallsInProgress> calls,
                                               std::string& error);

// Shuts the server down: new calls are refused, connections that carry no call are closed at
// once (an idle client or a peer that never answers does not hold the stop up), and the calls
// in progress (`calls`, as given to build_api_server) may finish within `grace`, after which
// the rest are cancelled. Returns once the server has shut down.
void ShutdownServer(grpc::Server& server, CallsInProgress& calls,
                    std::chrono::seconds grace = kServerShutdownGrace);

}  // namespace zolva
