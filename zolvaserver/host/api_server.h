#pragma once

// The API server: plaintext gRPC on the loopback address, with the default health service and
// v1alpha server reflection beside the registered services.

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zolva {

// How long a stop lets the calls in progress run before the remaining ones are cancelled.
inline constexpr std::chrono::seconds kServerShutdownGrace{30};

// "127.0.0.1:" + port in decimal (a minus sign when negative).
std::string api_address(int32_t port);

// Whether a server may listen on `port` (1 to 65535).
bool valid_api_port(int32_t port);

// Builds and starts the server on `address` with `services` registered in order. The port is
// bound exclusively (no port sharing), so a port already in use fails here. Null with
// `error` set when the server cannot be built or its port not bound.
std::unique_ptr<grpc::Server> build_api_server(const std::string& address,
                                               const std::vector<grpc::Service*>& services,
                                               std::string& error);

// Shuts the server down: calls in progress may finish within kServerShutdownGrace, then the
// rest are cancelled; returns once the server has shut down.
void ShutdownServer(grpc::Server& server);

}  // namespace zolva
