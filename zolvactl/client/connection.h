// The tool's own connection to the service's port: made here, its other end checked, then
// handed to gRPC, whose channel on it never dials again. On Linux (POSIX sockets) the whole of
// it; on Windows, gRPC 1.51 makes no channel from a socket, so the check there stops at the
// listeners and the service process, and gRPC dials the port itself.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace zolvactl::client {

// Whether a connection made here can be handed to gRPC on this platform.
bool ConnectionsCanBeHandedOver();

// A TCP connection to `host` (a numeric IPv4 address) at `port`, made within `deadline`: its
// socket, or -1 (refused, not made in time, or not available on this platform).
int ConnectLoopback(const char* host, uint16_t port,
                    std::chrono::steady_clock::time_point deadline);

// This end's port of a connected socket; 0 when it cannot be read.
uint16_t LocalPort(int fd);

void CloseConnection(int fd);

// The channel to `target` ("host:port"): on the connection `fd` when it is one (the channel
// takes it over and closes it), else dialled by gRPC.
std::shared_ptr<grpc::Channel> ChannelOn(const std::string& target, int fd,
                                         const grpc::ChannelArguments& args);

}  // namespace zolvactl::client
