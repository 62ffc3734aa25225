// The tool's connection to the service: the port, the one cached API client of
// the run, the service check (a running zolva_server process that answers the
// Ping handshake) and the small client functions other commands share.
// Package state is written by the main flow only; no lock.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "zolvaapi.grpc.pb.h"
#include "zolvactl/utils/error.h"
#include "zolvactl/utils/process.h"

namespace zolvactl::client {

// The service's process name: /proc/PID/comm, compared exactly.
inline constexpr const char* kServiceProcessName = "zolva_server";
// The service's executable name among the processes the Windows calls list (szExeFile),
// compared exactly.
inline constexpr const char* kServiceExeName = "zolva_server.exe";
inline constexpr std::chrono::seconds kDialTimeout{3};
inline constexpr std::chrono::seconds kPingTimeout{1};
// Every other call of the tool.
inline constexpr std::chrono::seconds kCallTimeout{300};

// Accepts 1 to 65535 and stores ":" + port; anything else is an error and the
// port stays as it was.
Error SetPort(int32_t port);
// ":50056", empty until SetPort.
const std::string& Port();

// Why the last dial gave no client.
enum class ServiceProblem {
  kNone,
  kNotRunning,       // nothing listens, no zolva_server process runs, or no connection in 3 s
  kPortHeldByOther,  // the listener belongs to a process without administrator rights (or
                     // to one whose owner cannot be told)
  kNoRights,         // this process has no administrator rights to tell who listens
};

// The cached client, dialling kApiHost (127.0.0.1) + port on first use. Before anything is
// sent, the listeners that the connection can reach must belong to administrators' processes
// (listener_check.h) and a zolva_server process must run; nullptr otherwise, or when the dial
// does not connect within 3 seconds (nothing is cached then; a later call tries again;
// LastServiceProblem says why).
zvapi::ZolvaAPI::StubInterface* GetAPIClient();
// Begins the check of the dial (the listeners and the service process) for `port` on a thread
// of its own, ahead of the dial, for a run that dials next: the next GetAPIClient for the same
// port takes its answer. Nothing for a port out of range or with a client at hand.
void BeginServiceCheck(int32_t port);
ServiceProblem LastServiceProblem();
// True when the service runs and answers the handshake within 1 second.
bool CheckZolvaServer();
// For the calls that carry no secret either way (Version), once the last dial found that this
// process may not tell who listens (ServiceProblem::kNoRights): a client dialled without the
// listener check, when a zolva_server process runs and the listener answers the handshake;
// nullptr otherwise. What it answers is not verified to come from the service: the caller says
// so. Never used for any other call.
zvapi::ZolvaAPI::StubInterface* GetUnverifiedAPIClient();
// Closes the cached connection; the last reference to gRPC shuts it down (its threads are
// joined). A run of the tool ends without it (cmd/root Execute).
void Close();

// A call context with a deadline.
std::unique_ptr<grpc::ClientContext> NewContext(std::chrono::seconds timeout = kCallTimeout);
// A failed call as the tool's error: its status code and message.
Error FromStatus(const grpc::Status& status);

// The ids without those that appear as the id of a failed entry, in order.
std::vector<uint32_t> FilterFailedIds(
    const std::vector<uint32_t>& ids,
    const google::protobuf::RepeatedPtrField<zvapi::FailedIDStatus>& failed);

// Whether a drive of a free listing (PhysicalDriveList with `free`, which lists every drive of
// no group) may join a new drive group: the service takes no hot spare as a member, so
// `list pd --free` and the drive-group wizard leave the spares out.
bool FreeToJoinGroup(const zvapi::PhysicalDriveAbstract& pd);

// Completion and edit-check helpers; each makes its own call with a 300-second
// deadline and answers an empty list when there is no client or the call fails.
std::vector<std::string> GetExistPDIDs();
std::vector<std::string> GetExistDGIDs();
std::vector<std::string> GetExistVDIDs(uint32_t dg_id);
std::vector<std::string> GetAvailableNVMes();

// The service program: ProgramFiles + "\Quorvantine\bin\zolva_server.exe".
std::string ZolvaServerBin();
// The path it is started by (NativeProgramPath): on Windows that file, ".exe" and all; in the
// simulated machine its Linux program, without the suffix (empty when it maps to nothing).
std::string ZolvaServerNativeBin();

// Tests: the client to use instead of dialling (nullptr restores dialling).
void SetClientForTesting(std::unique_ptr<zvapi::ZolvaAPI::StubInterface> stub);
// The process name the dial's check looks for (kServiceProcessName; empty restores it), so that
// tests do not depend on the service processes of other tests on the same machine.
void SetServiceProcessNameForTesting(std::string name);

}  // namespace zolvactl::client
