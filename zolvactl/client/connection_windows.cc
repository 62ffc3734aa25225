#include "zolvactl/client/connection.h"

namespace zolvactl::client {

// gRPC 1.51 has no channel from a socket on Windows (CreateCustomInsecureChannelFromFd is
// POSIX only): the tool dials through gRPC after the checks of the listeners and the process.
bool ConnectionsCanBeHandedOver() {
  return false;
}

int ConnectLoopback(const char*, uint16_t, std::chrono::steady_clock::time_point) {
  return -1;
}

uint16_t LocalPort(int) {
  return 0;
}

void CloseConnection(int) {}

std::shared_ptr<grpc::Channel> ChannelOn(const std::string& target, int,
                                         const grpc::ChannelArguments& args) {
  return grpc::CreateCustomChannel("ipv4:" + target, grpc::InsecureChannelCredentials(), args);
}

}  // namespace zolvactl::client
