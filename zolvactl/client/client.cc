#include "zolvactl/client/client.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <optional>
#include <random>

#include "zolvactl/client/connection.h"
#include "zolvactl/client/lazy_event_engine.h"
#include "zolvactl/client/listener_check.h"
#include "zolvactl/client/service_process.h"
#include "zolvactl/utils/host_paths.h"
#include "zolvactl/utils/process.h"
#include "zolvaserver/common/api_endpoint.h"
#include "zolvaserver/common/ping.h"

namespace zolvactl::client {
namespace {

// A connection to the service's port whose other end was checked (check_service), or why
// there is none.
struct Dialled {
  ServiceProblem problem = ServiceProblem::kNotRunning;
  int fd = -1;  // connected, with kNone; the channel made on it takes it over
};

struct State {
  std::string port;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<zvapi::ZolvaAPI::StubInterface> stub;
  std::string process_name = kServiceProcessName;
  ServiceProblem problem = ServiceProblem::kNone;  // why the last dial gave no client
  // The client of the open calls when the listener's owner cannot be told
  // (GetUnverifiedAPIClient); never handed out for any other call.
  std::shared_ptr<grpc::Channel> unverified_channel;
  std::unique_ptr<zvapi::ZolvaAPI::StubInterface> unverified_stub;
  // A dial begun ahead (BeginServiceCheck), for this port and process name.
  std::future<Dialled> early_check;
  uint16_t early_port = 0;
  std::string early_name;
};

// Closes the connection of a dial begun ahead that no dial took.
void drop(std::future<Dialled>& early) {
  if (!early.valid()) return;
  const Dialled d = early.get();
  CloseConnection(d.fd);
}

State& state() {
  static State s;
  return s;
}

std::vector<std::string> ids_text(const google::protobuf::RepeatedField<uint32_t>& ids) {
  std::vector<std::string> out;
  for (uint32_t id : ids) out.push_back(std::to_string(id));
  return out;
}

ServiceProblem problem_of(PeerVerdict verdict) {
  switch (verdict) {
    case PeerVerdict::kAdministrator:
      return ServiceProblem::kNone;
    case PeerVerdict::kOther:
      return ServiceProblem::kPortHeldByOther;
    case PeerVerdict::kNoRights:
      return ServiceProblem::kNoRights;
    case PeerVerdict::kGone:
      break;
  }
  return ServiceProblem::kNotRunning;
}

// The dial, with the checks that decide whether anything may be sent: the listeners that
// certainly take the connection (nothing is dialled when one is another program's), the
// service process, then the connection itself, made here and not by gRPC, whose other end must
// belong to an administrator's process. gRPC gets that one connection alone (the channel made
// on it never dials again), so nothing of the run goes to a program that was not checked, not
// even the connection's preface, and a connection that breaks is not silently made anew.
Dialled check_service(uint16_t port, const std::string& process_name) {
  const auto deadline = std::chrono::steady_clock::now() + kDialTimeout;
  std::vector<uint32_t> owners;
  switch (CheckServiceListener(port, &owners)) {
    case ListenerVerdict::kAdministrator:
      break;
    case ListenerVerdict::kNone:
      return {ServiceProblem::kNotRunning};
    case ListenerVerdict::kOther:
      return {ServiceProblem::kPortHeldByOther};
    case ListenerVerdict::kNoRights:
      return {ServiceProblem::kNoRights};
  }
  const std::optional<bool> found = service_process_running(process_name, owners);
  if (found.has_value() && !*found) return {ServiceProblem::kNotRunning};
  if (!ConnectionsCanBeHandedOver()) return {ServiceProblem::kNone};
  const int fd = ConnectLoopback(zolva::kApiHost, port, deadline);
  if (fd < 0) return {ServiceProblem::kNotRunning};
  // A connection to a port that nobody listens on can meet itself (both ends one socket).
  const uint16_t own = LocalPort(fd);
  const ConnectionPeer peer =
      own == 0 || own == port ? ConnectionPeer{} : CheckConnectionPeer(port, own, deadline);
  const ServiceProblem problem = problem_of(peer.verdict);
  if (problem != ServiceProblem::kNone) {
    CloseConnection(fd);
    return {problem};
  }
  return {ServiceProblem::kNone, fd};
}

}  // namespace

Error SetPort(int32_t port) {
  if (port < 1 || port > 65535) return Error::Plain("port out of range");
  state().port = ":" + std::to_string(port);
  return Error();
}

const std::string& Port() {
  return state().port;
}

void BeginServiceCheck(int32_t port) {
  State& s = state();
  if (s.stub || s.early_check.valid() || port < 1 || port > 65535) return;
  s.early_port = static_cast<uint16_t>(port);
  s.early_name = s.process_name;
  s.early_check = std::async(std::launch::async, check_service, s.early_port, s.early_name);
}

zvapi::ZolvaAPI::StubInterface* GetAPIClient() {
  State& s = state();
  if (s.stub) return s.stub.get();
  const uint16_t port =
      s.port.size() > 1 ? static_cast<uint16_t>(std::strtoul(s.port.c_str() + 1, nullptr, 10)) : 0;
  // The dial begun ahead serves this one only if it was for the same port and name; it is
  // used once (a later dial dials anew).
  std::future<Dialled> dial = std::move(s.early_check);
  if (!dial.valid() || s.early_port != port || s.early_name != s.process_name) {
    drop(dial);
    dial = std::async(std::launch::async, check_service, port, s.process_name);
  }
  // Before gRPC's start: the engine every channel is given is made only if something calls it
  // (lazy_event_engine.h), and with it its threads.
  static const bool lazy_engine_installed = (InstallLazyEventEngine(), true);
  (void)lazy_engine_installed;
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  const Dialled dialled = dial.get();
  s.problem = dialled.problem;
  if (s.problem != ServiceProblem::kNone) return nullptr;
  // The channel takes the checked connection over (and closes it); it has no address to dial.
  auto channel = ChannelOn(std::string(zolva::kApiHost) + s.port, dialled.fd, args);
  s.channel = channel;
  s.stub = zvapi::ZolvaAPI::NewStub(channel);
  return s.stub.get();
}

ServiceProblem LastServiceProblem() {
  return state().problem;
}

namespace {

// The Ping handshake: true when the reply carries the seed as only the service answers it.
bool handshake(zvapi::ZolvaAPI::StubInterface& stub) {
  std::mt19937 random(uint32_t(std::chrono::system_clock::now().time_since_epoch().count()));
  uint32_t seed = uint32_t(random());
  zvapi::PingRequest request;
  request.set_seed(seed);
  zvapi::PingReply reply;
  auto context = NewContext(kPingTimeout);
  grpc::Status status = stub.Ping(context.get(), request, &reply);
  return status.ok() && reply.seed() == zolva::PingReplySeed(seed);
}

}  // namespace

bool CheckZolvaServer() {
  auto* stub = GetAPIClient();
  return stub != nullptr && handshake(*stub);
}

zvapi::ZolvaAPI::StubInterface* GetUnverifiedAPIClient() {
  State& s = state();
  if (s.unverified_stub) return s.unverified_stub.get();
  if (s.stub || s.problem != ServiceProblem::kNoRights) return nullptr;
  const std::optional<bool> running = service_process_running(s.process_name, {});
  if (running.has_value() && !*running) return nullptr;
  static const bool lazy_engine_installed = (InstallLazyEventEngine(), true);
  (void)lazy_engine_installed;
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  // The address is named as one ("ipv4:" scheme: gRPC's address resolver takes it as it is).
  auto channel = grpc::CreateCustomChannel("ipv4:" + std::string(zolva::kApiHost) + s.port,
                                           grpc::InsecureChannelCredentials(), args);
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + kDialTimeout)) return nullptr;
  auto stub = zvapi::ZolvaAPI::NewStub(channel);
  if (!handshake(*stub)) return nullptr;
  s.unverified_channel = std::move(channel);
  s.unverified_stub = std::move(stub);
  return s.unverified_stub.get();
}

void Close() {
  state().stub.reset();
  state().channel.reset();
  state().unverified_stub.reset();
  state().unverified_channel.reset();
  drop(state().early_check);  // a dial begun ahead is not kept for a later one
}

void SetServiceProcessNameForTesting(std::string name) {
  state().process_name = name.empty() ? std::string(kServiceProcessName) : std::move(name);
}

void SetClientForTesting(std::unique_ptr<zvapi::ZolvaAPI::StubInterface> stub) {
  drop(state().early_check);
  state().channel.reset();
  state().stub = std::move(stub);
}

std::unique_ptr<grpc::ClientContext> NewContext(std::chrono::seconds timeout) {
  auto context = std::make_unique<grpc::ClientContext>();
  context->set_deadline(std::chrono::system_clock::now() + timeout);
  return context;
}

Error FromStatus(const grpc::Status& status) {
  if (status.ok()) return Error();
  return Error::Status(uint32_t(status.error_code()), status.error_message());
}

std::vector<uint32_t> FilterFailedIds(
    const std::vector<uint32_t>& ids,
    const google::protobuf::RepeatedPtrField<zvapi::FailedIDStatus>& failed) {
  std::vector<uint32_t> out;
  for (uint32_t id : ids) {
    bool is_failed = std::any_of(failed.begin(), failed.end(),
                                 [id](const zvapi::FailedIDStatus& f) { return f.id() == id; });
    if (!is_failed) out.push_back(id);
  }
  return out;
}

bool FreeToJoinGroup(const zvapi::PhysicalDriveAbstract& pd) {
  return pd.state() != zvapi::PDS_HOTSPARE;
}

std::vector<std::string> GetExistPDIDs() {
  auto* stub = GetAPIClient();
  if (!stub) return {};
  zvapi::PhysicalDriveListIDReply reply;
  auto context = NewContext();
  if (!stub->PhysicalDriveListID(context.get(), {}, &reply).ok()) return {};
  return ids_text(reply.pd_ids());
}

std::vector<std::string> GetExistDGIDs() {
  auto* stub = GetAPIClient();
  if (!stub) return {};
  zvapi::DriveGroupListIDReply reply;
  auto context = NewContext();
  if (!stub->DriveGroupListID(context.get(), {}, &reply).ok()) return {};
  return ids_text(reply.dg_ids());
}

std::vector<std::string> GetExistVDIDs(uint32_t dg_id) {
  auto* stub = GetAPIClient();
  if (!stub) return {};
  zvapi::VirtualDriveListIDRequest request;
  request.set_dg_id(dg_id);
  zvapi::VirtualDriveListIDReply reply;
  auto context = NewContext();
  if (!stub->VirtualDriveListID(context.get(), request, &reply).ok()) return {};
  return ids_text(reply.vd_ids());
}

std::vector<std::string> GetAvailableNVMes() {
  auto* stub = GetAPIClient();
  if (!stub) return {};
  zvapi::NVMeDriveListPathReply reply;
  auto context = NewContext();
  if (!stub->NVMeDriveListPath(context.get(), {}, &reply).ok()) return {};
  return {reply.nvme_paths().begin(), reply.nvme_paths().end()};
}

std::string ZolvaServerBin() {
  return ProgramFilesDir() + "\\Quorvantine\\bin\\zolva_server.exe";
}

std::string ZolvaServerNativeBin() {
  return NativeProgramPath(ZolvaServerBin());
}

}  // namespace zolvactl::client
