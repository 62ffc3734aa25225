#include "zolvaserver/host/api_server.h"

#include <grpc/grpc.h>
#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/health_check_service_interface.h>

namespace zolva {

std::string api_address(int32_t port) {
  return "127.0.0.1:" + std::to_string(port);
}

bool valid_api_port(int32_t port) {
  return port >= 1 && port <= 65535;
}

std::unique_ptr<grpc::Server> build_api_server(const std::string& address,
                                               const std::vector<grpc::Service*>& services,
                                               std::string& error) {
  grpc::EnableDefaultHealthCheckService(true);
  grpc::reflection::InitProtoReflectionServerBuilderPlugin();
  grpc::ServerBuilder builder;
  int bound_port = 0;
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &bound_port);
  // Linux lets two sockets share a port; Windows does not, and a second server must fail.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  for (grpc::Service* service : services) builder.RegisterService(service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) {
    error = "the server could not be built or started";
    return nullptr;
  }
  if (bound_port == 0) {
    error = "the address could not be bound (in use or not available)";
    server->Shutdown();
    return nullptr;
  }
  return server;
}

void ShutdownServer(grpc::Server& server) {
  server.Shutdown(std::chrono::system_clock::now() + kServerShutdownGrace);
}

}  // namespace zolva
