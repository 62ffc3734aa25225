// The floor for the tool's timings: a minimal C++ gRPC client that dials the
// fake service and makes one call (Ping, then Version), nothing else.
//   bench_min_client PORT
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "zolvaapi.grpc.pb.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  auto channel = grpc::CreateCustomChannel(std::string("localhost:") + argv[1],
                                           grpc::InsecureChannelCredentials(), args);
  auto stub = zvapi::ZolvaAPI::NewStub(channel);
  grpc::ClientContext ping_context;
  ping_context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(1));
  zvapi::PingRequest ping;
  ping.set_seed(1);
  zvapi::PingReply pong;
  if (!stub->Ping(&ping_context, ping, &pong).ok()) return 1;
  grpc::ClientContext context;
  zvapi::VersionReply reply;
  if (!stub->Version(&context, zvapi::VersionRequest(), &reply).ok()) return 1;
  std::printf("%s\n", reply.server_version().c_str());
  return 0;
}
