#pragma once

// The caller check of the management API: only a process that runs as an administrator may
// use it, except Version, Ping and ServiceStatus, which every local caller may use. The peer's
// owning process is looked up once per connection (the lookup reads the machine's TCP table:
// milliseconds) and the verdict is kept with the connection's identity, so that a later
// connection that is given the same client port is looked up anew. Lookups are made by a
// thread of their own in rounds, one table read for every connection waiting at its start: the
// open calls queue a new connection's lookup, so that it runs while the client goes on from
// its handshake (zolvactl's Ping) to its first checked call, and many new connections of a
// caller without rights cost one read per round, not one each.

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

// For the calls every local caller may use: queues the lookup of the call's connection when the
// connection is not known yet, and returns at once. The connection's first checked call then
// waits for that lookup (or makes it itself when no background thread could be started).
// Thread-safe.
void prefetch_api_caller(grpc::ServerContextBase* ctx);

// How many connection lookups have been made: for tests of the per-connection cache.
uint64_t api_caller_lookups();
// How many rounds of lookups (each one read of the connection tables) have been made.
uint64_t api_caller_lookup_rounds();
// Tests: while held, the background thread starts no round (checked calls wait for it).
void hold_api_caller_lookups_for_testing(bool held);

}  // namespace zolva
