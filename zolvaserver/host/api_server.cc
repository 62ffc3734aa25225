#include "zolvaserver/host/api_server.h"

#include <grpc/grpc.h>
#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/health_check_service_interface.h>
#include <grpcpp/support/server_interceptor.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "w32/winsock.h"
#include "zolvaserver/common/api_endpoint.h"
#include "zolvaserver/host/server_logging.h"

namespace zolva {

namespace {

// Made when a call is matched to its method and destroyed with the call: the call's span.
class CountingInterceptor final : public grpc::experimental::Interceptor {
 public:
  explicit CountingInterceptor(std::shared_ptr<CallsInProgress> calls) : calls_(std::move(calls)) {
    calls_->started();
  }
  ~CountingInterceptor() override { calls_->ended(); }
  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    methods->Proceed();
  }

 private:
  std::shared_ptr<CallsInProgress> calls_;
};

class CountingFactory final : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  explicit CountingFactory(std::shared_ptr<CallsInProgress> calls) : calls_(std::move(calls)) {}
  grpc::experimental::Interceptor* CreateServerInterceptor(
      grpc::experimental::ServerRpcInfo* /*info*/) override {
    return new CountingInterceptor(calls_);
  }

 private:
  std::shared_ptr<CallsInProgress> calls_;
};

// A request that cannot be parsed into its message is answered by the RPC library with status
// 13 and no text (proto3 messages have no required fields to name). This gives it a reason:
// the call's method, and what the protobuf runtime said of the bytes where it said something.
class UndecodableRequestInterceptor final : public grpc::experimental::Interceptor {
 public:
  explicit UndecodableRequestInterceptor(std::string method) : method_(std::move(method)) {}
  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    using grpc::experimental::InterceptionHookPoints;
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_MESSAGE)) {
      // Taken after every parse, so that nothing said before this request is blamed on it.
      const std::string said = take_protobuf_error();
      if (methods->GetRecvMessage() == nullptr) {
        reason_ = "The request of " + method_ + " cannot be decoded";
        reason_ += said.empty() ? " as its message" : ": " + said;
      }
    }
    if (!reason_.empty() &&
        methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_STATUS)) {
      const grpc::Status status = methods->GetSendStatus();
      if (status.error_code() == grpc::StatusCode::INTERNAL && status.error_message().empty())
        methods->ModifySendStatus(grpc::Status(grpc::StatusCode::INTERNAL, reason_));
    }
    methods->Proceed();
  }

 private:
  std::string method_;
  std::string reason_;  // set when the request could not be parsed
};

class UndecodableRequestFactory final
    : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  grpc::experimental::Interceptor* CreateServerInterceptor(
      grpc::experimental::ServerRpcInfo* info) override {
    return new UndecodableRequestInterceptor(info->method() ? info->method() : "the call");
  }
};

// A socket error as the reason of a failed start: the two a port gives in words, the others by
// number.
std::string socket_error_text(int error) {
  if (error == w32::WSAEADDRINUSE) return "Address already in use";
  if (error == w32::WSAEACCES) return "Permission denied";
  return "socket error " + std::to_string(error);
}

// Why the loopback port cannot be bound ("Address already in use"), or a general text when a
// bind now succeeds. The RPC library has started the socket layer (WSAStartup) by now.
std::string bind_failure_reason(int32_t port) {
  const w32::SOCKET s =
      w32::socket(static_cast<int>(w32::AF_INET), w32::SOCK_STREAM, w32::IPPROTO_TCP);
  if (s == w32::INVALID_SOCKET) return socket_error_text(w32::WSAGetLastError());
  w32::sockaddr_in a{};
  a.sin_family = static_cast<w32::ADDRESS_FAMILY>(w32::AF_INET);
  a.sin_port = w32::htons(static_cast<w32::USHORT>(port));
  a.sin_addr.S_un.S_addr = w32::htonl(w32::INADDR_LOOPBACK);
  std::string reason = "the server could not be built or started";
  if (w32::bind(s, reinterpret_cast<const w32::sockaddr*>(&a), sizeof a) == w32::SOCKET_ERROR)
    reason = socket_error_text(w32::WSAGetLastError());
  w32::closesocket(s);
  return reason;
}

// Between the calls of the closer below: how often it closes again what has connected since.
constexpr std::chrono::milliseconds kIdleCloseRepeat{50};

}  // namespace

void CallsInProgress::started() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++count_;
}

void CallsInProgress::ended() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (--count_ == 0) changed_.notify_all();
}

int CallsInProgress::count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return count_;
}

bool CallsInProgress::wait_idle(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_until(lock, deadline, [this] { return count_ == 0 || stopped_; });
  return count_ == 0;
}

void CallsInProgress::stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopped_ = true;
  changed_.notify_all();
}

std::string api_address(int32_t port) {
  return std::string(kApiHost) + ":" + std::to_string(port);
}

bool valid_api_port(int32_t port) {
  return port >= 1 && port <= 65535;
}

std::unique_ptr<grpc::Server> build_api_server(const std::string& address,
                                               const std::vector<grpc::Service*>& services,
                                               std::shared_ptr<CallsInProgress> calls,
                                               std::string& error) {
  grpc::EnableDefaultHealthCheckService(true);
  grpc::reflection::InitProtoReflectionServerBuilderPlugin();
  grpc::ServerBuilder builder;
  int bound_port = 0;
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &bound_port);
  // Linux lets two sockets share a port; Windows does not, and a second server must fail.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  for (grpc::Service* service : services) builder.RegisterService(service);
  std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> counting;
  counting.push_back(std::make_unique<CountingFactory>(std::move(calls)));
  counting.push_back(std::make_unique<UndecodableRequestFactory>());
  builder.experimental().SetInterceptorCreators(std::move(counting));
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  const size_t colon = address.rfind(':');
  const int32_t port = colon == std::string::npos ? 0 : std::atoi(address.c_str() + colon + 1);
  if (!server) {
    // The library says only that it failed; the likely cause is the port: ask the system.
    error = "the server could not be built or started: " + bind_failure_reason(port);
    return nullptr;
  }
  if (bound_port == 0) {
    error = "the address could not be bound: " + bind_failure_reason(port);
    server->Shutdown();
    return nullptr;
  }
  return server;
}

void ShutdownServer(grpc::Server& server, CallsInProgress& calls, std::chrono::seconds grace) {
  const auto grace_end = std::chrono::steady_clock::now() + grace;
  // The library's shutdown waits out its whole deadline for connections that carry no call
  // (and for a peer that does not answer its closing ping). Once no call is in progress, close
  // every connection; again after a short while, for one that came before the shutdown began
  // refusing new ones.
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  std::thread closer([&] {
    std::unique_lock<std::mutex> lock(mutex);
    while (!done) {
      lock.unlock();
      const bool idle = calls.wait_idle(grace_end);
      lock.lock();
      if (done) break;
      if (idle) grpc_server_cancel_all_calls(server.c_server());
      done_cv.wait_for(lock, kIdleCloseRepeat, [&] { return done; });
    }
  });
  server.Shutdown(std::chrono::system_clock::now() + grace);
  {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    done_cv.notify_all();
  }
  calls.stop();
  closer.join();
}

}  // namespace zolva
