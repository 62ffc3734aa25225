#pragma once

// The caller check of the management API: only a process that runs as an administrator may
// use it, except Version, Ping and ServiceStatus, which every local caller may use. The peer's
// owning process is looked up once per connection (the lookup reads the machine's TCP table:
// milliseconds) and the verdict is kept with the connection's identity, so that a later
// connection that is given the same client port is looked up anew. The open calls start the
// lookup of a new connection on a thread of its own, so that it runs while the client goes on
// from its handshake (zolvactl's Ping) to its first checked call.

#include <grpcpp/grpcpp.h>

#include <cstdint>

namespace zolva {

// The message of status 7 (PERMISSION_DENIED) for a caller without administrator rights.
inline constexpr char kAdminRightsRequiredText[] = "Administrator rights required";

// The API server's port, which the peer's connection must lead to; set by the host before the
// server starts (0, the default, accepts any server port).
void set_api_caller_server_port(uint16_t port);

// OK when the call's peer runs as an administrator, or when the call came from within this
// process (no network call behind the context); otherwise status 7 with
// kAdminRightsRequiredText and a warning naming `call` and the caller's PID. Thread-safe.
grpc::Status check_api_caller(grpc::ServerContextBase* ctx, const char* call);

// For the calls every local caller may use: starts the lookup of the call's connection in the
// background when the connection is not known yet, and returns at once. The connection's first
// checked call then waits for that lookup, or makes it itself while it has not begun.
// Thread-safe.
void prefetch_api_caller(grpc::ServerContextBase* ctx);

// How many connection lookups have been made: for tests of the per-connection cache.
uint64_t api_caller_lookups();

}  // namespace zolva
