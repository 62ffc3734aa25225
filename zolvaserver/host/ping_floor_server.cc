// What the RPC library alone gives for Ping on this machine: a server with nothing but Ping
// (same reply as the service, same loopback address, plaintext, health service and reflection),
// in one of three forms, to set the service's figures against. Runs until SIGINT/SIGTERM.
//   zolva_ping_floor_server PORT sync|callback|async [--threads=N] [--cqs=N] [--arg=NAME=INT]...
//                           [--deadlock-check]
//   sync      the synchronous server the service uses (--cqs: its completion queues)
//   callback  Ping through the callback API
//   async     N threads (default 2), each with a completion queue of its own, serving the call
//             where it completes
//   --arg=NAME=INT  an integer channel argument for the server (grpc.minimal_stack=1 ...)
//   --deadlock-check keeps abseil's mutex deadlock detection at the library's default.
// Not a test; load it with zolva_api_load_bench.

#include <absl/synchronization/mutex.h>
#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/health_check_service_interface.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "zolvaapi.grpc.pb.h"
#include "zolvaserver/common/ping.h"

namespace {

class SyncPing final : public zvapi::ZolvaAPI::Service {
  grpc::Status Ping(grpc::ServerContext*, const zvapi::PingRequest* req,
                    zvapi::PingReply* reply) override {
    reply->set_seed(zolva::PingReplySeed(req->seed()));
    return grpc::Status::OK;
  }
};

class CallbackPing final
    : public zvapi::ZolvaAPI::WithCallbackMethod_Ping<zvapi::ZolvaAPI::Service> {
  grpc::ServerUnaryReactor* Ping(grpc::CallbackServerContext* context,
                                 const zvapi::PingRequest* req, zvapi::PingReply* reply) override {
    reply->set_seed(zolva::PingReplySeed(req->seed()));
    grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }
};

using AsyncService = zvapi::ZolvaAPI::WithAsyncMethod_Ping<zvapi::ZolvaAPI::Service>;

// One Ping of the async form: asked for, answered, then replaced by a fresh one.
struct AsyncCall {
  AsyncService* service;
  grpc::ServerCompletionQueue* cq;
  grpc::ServerContext context;
  zvapi::PingRequest request;
  zvapi::PingReply reply;
  grpc::ServerAsyncResponseWriter<zvapi::PingReply> responder{&context};
  bool answered = false;

  AsyncCall(AsyncService* s, grpc::ServerCompletionQueue* q) : service(s), cq(q) {
    service->RequestPing(&context, &request, &responder, cq, cq, this);
  }
  void proceed(bool ok) {
    if (answered || !ok) {
      delete this;
      return;
    }
    new AsyncCall(service, cq);
    reply.set_seed(zolva::PingReplySeed(request.seed()));
    answered = true;
    responder.Finish(reply, grpc::Status::OK, this);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: %s PORT sync|callback|async [--threads=N] [--cqs=N] [--arg=NAME=INT] "
                 "[--deadlock-check]\n",
                 argv[0]);
    return 2;
  }
  const std::string form = argv[2];
  int threads = 2;
  int cqs = 0;
  bool deadlock_check = false;
  std::vector<std::pair<std::string, int>> int_args;  // --arg=NAME=INT: a channel argument
  for (int i = 3; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--threads=", 0) == 0) {
      threads = std::max(1, std::atoi(a.c_str() + 10));
    } else if (a.rfind("--cqs=", 0) == 0) {
      cqs = std::max(1, std::atoi(a.c_str() + 6));
    } else if (a.rfind("--arg=", 0) == 0 && a.find('=', 6) != std::string::npos) {
      const size_t eq = a.find('=', 6);
      int_args.emplace_back(a.substr(6, eq - 6), std::atoi(a.c_str() + eq + 1));
    } else if (a == "--deadlock-check") {
      deadlock_check = true;
    } else {
      return 2;
    }
  }
  if (!deadlock_check) absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  grpc::EnableDefaultHealthCheckService(true);
  grpc::reflection::InitProtoReflectionServerBuilderPlugin();
  grpc::ServerBuilder builder;
  int bound = 0;
  builder.AddListeningPort(std::string("127.0.0.1:") + argv[1], grpc::InsecureServerCredentials(),
                           &bound);
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  for (const auto& [name, value] : int_args) builder.AddChannelArgument(name, value);
  if (cqs > 0) builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::NUM_CQS, cqs);
  SyncPing sync_service;
  CallbackPing callback_service;
  AsyncService async_service;
  std::vector<std::unique_ptr<grpc::ServerCompletionQueue>> queues;
  if (form == "sync") {
    builder.RegisterService(&sync_service);
  } else if (form == "callback") {
    builder.RegisterService(&callback_service);
  } else if (form == "async") {
    builder.RegisterService(&async_service);
    for (int i = 0; i < threads; ++i) queues.push_back(builder.AddCompletionQueue());
  } else {
    return 2;
  }
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || bound == 0) {
    std::fprintf(stderr, "cannot serve on port %s\n", argv[1]);
    return 1;
  }
  std::vector<std::thread> pool;
  for (auto& q : queues) {
    grpc::ServerCompletionQueue* cq = q.get();
    for (int i = 0; i < 8; ++i) new AsyncCall(&async_service, cq);
    pool.emplace_back([cq] {
      void* tag = nullptr;
      bool ok = false;
      while (cq->Next(&tag, &ok)) static_cast<AsyncCall*>(tag)->proceed(ok);
    });
  }
  std::printf("serving Ping (%s) on port %d\n", form.c_str(), bound);
  std::fflush(stdout);
  int signal_number = 0;
  sigwait(&stop, &signal_number);
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  for (auto& q : queues) q->Shutdown();
  for (auto& t : pool) t.join();
  return 0;
}
