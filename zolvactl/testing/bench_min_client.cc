// The floor for the tool's timings: a minimal C++ gRPC client that dials the
// service and makes the tool's handshake and one call, nothing else.
//   bench_min_client PORT [Version|PhysicalDriveList]   (Version by default)
// Dials "localhost:PORT" as the tool does; Ping first (1-second deadline).
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "zolvaapi.grpc.pb.h"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) return 2;
  const std::string call = argc == 3 ? argv[2] : "Version";
  if (call != "Version" && call != "PhysicalDriveList") return 2;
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
  if (call == "Version") {
    zvapi::VersionReply reply;
    if (!stub->Version(&context, zvapi::VersionRequest(), &reply).ok()) return 1;
    std::printf("%s\n", reply.server_version().c_str());
    return 0;
  }
  zvapi::PhysicalDriveListRequest request;
  request.set_dg_id(-1);
  request.set_all(true);
  zvapi::PhysicalDriveListReply reply;
  if (!stub->PhysicalDriveList(&context, request, &reply).ok()) return 1;
  std::printf("%d drives\n", reply.physical_drives_size());
  return 0;
}
