#include "zolvactl/client/client.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <optional>
#include <random>

#include "zolvactl/client/lazy_event_engine.h"
#include "zolvactl/client/listener_check.h"
#include "zolvactl/client/service_process.h"
#include "zolvactl/utils/host_paths.h"
#include "zolvactl/utils/process.h"
#include "zolvactl/utils/text.h"
#include "zolvaserver/common/api_endpoint.h"
#include "zolvaserver/common/ping.h"

namespace zolvactl::client {
namespace {

struct State {
  std::string port;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<zvapi::ZolvaAPI::StubInterface> stub;
  std::string process_name = kServiceProcessName;
  ServiceProblem problem = ServiceProblem::kNone;  // why the last dial gave no client
  // A check begun ahead of the dial (BeginServiceCheck), for this port and process name.
  std::future<ServiceProblem> early_check;
  uint16_t early_port = 0;
  std::string early_name;
};

State& state() {
  static State s;
  return s;
}

std::vector<std::string> ids_text(const google::protobuf::RepeatedField<uint32_t>& ids) {
  std::vector<std::string> out;
  for (uint32_t id : ids) out.push_back(std::to_string(id));
  return out;
}

// What the check beside the dial found: the listener first (nothing may be sent to another
// program), then the service process.
ServiceProblem check_service(uint16_t port, const std::string& process_name) {
  std::vector<uint32_t> owners;
  switch (CheckServiceListener(port, &owners)) {
    case ListenerVerdict::kAdministrator:
      break;
    case ListenerVerdict::kNone:
      return ServiceProblem::kNotRunning;
    case ListenerVerdict::kOther:
      return ServiceProblem::kPortHeldByOther;
    case ListenerVerdict::kNoRights:
      return ServiceProblem::kNoRights;
  }
  const std::optional<bool> found = service_process_running(process_name, owners);
  return found.has_value() && !*found ? ServiceProblem::kNotRunning : ServiceProblem::kNone;
}

// The channel is connected within the dial limit once the check (check_service) has found the
// listener the service's and the service process running. The check runs on a thread of its
// own while this one sets the channel up (gRPC's start), and the connection is made only when
// it has passed: nothing goes to another program, not even the connection's preface.
ServiceProblem connect_checked(grpc::Channel& channel, std::future<ServiceProblem>& check) {
  const auto deadline = std::chrono::system_clock::now() + kDialTimeout;
  const ServiceProblem problem = check.get();
  if (problem != ServiceProblem::kNone) return problem;
  return channel.WaitForConnected(deadline) ? ServiceProblem::kNone : ServiceProblem::kNotRunning;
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
  // The check begun ahead serves this dial only if it was for the same port and name; it is
  // used once (a later dial checks anew).
  std::future<ServiceProblem> check = std::move(s.early_check);
  if (!check.valid() || s.early_port != port || s.early_name != s.process_name) {
    check = std::async(std::launch::async, check_service, port, s.process_name);
  }
  // Before gRPC's start: the engine every channel is given is made only if something calls it
  // (lazy_event_engine.h), and with it its threads.
  static const bool lazy_engine_installed = (InstallLazyEventEngine(), true);
  (void)lazy_engine_installed;
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  // The address is named as one ("ipv4:" scheme: gRPC's address resolver takes it as it is).
  // Without a scheme the DNS resolver gets it: it too takes a numeric address as it is, but only
  // after setting itself up, and it sorts the one address by opening a UDP socket to it.
  auto channel = grpc::CreateCustomChannel("ipv4:" + std::string(zolva::kApiHost) + s.port,
                                           grpc::InsecureChannelCredentials(), args);
  s.problem = connect_checked(*channel, check);
  if (s.problem != ServiceProblem::kNone) return nullptr;
  s.channel = channel;
  s.stub = zvapi::ZolvaAPI::NewStub(channel);
  return s.stub.get();
}

ServiceProblem LastServiceProblem() {
  return state().problem;
}

bool CheckZolvaServer() {
  auto* stub = GetAPIClient();
  if (!stub) return false;
  std::mt19937 random(uint32_t(std::chrono::system_clock::now().time_since_epoch().count()));
  uint32_t seed = uint32_t(random());
  zvapi::PingRequest request;
  request.set_seed(seed);
  zvapi::PingReply reply;
  auto context = NewContext(kPingTimeout);
  grpc::Status status = stub->Ping(context.get(), request, &reply);
  return status.ok() && reply.seed() == zolva::PingReplySeed(seed);
}

void Close() {
  state().stub.reset();
  state().channel.reset();
  state().early_check = {};  // a check begun ahead is not kept for a later dial
}

void SetServiceProcessNameForTesting(std::string name) {
  state().process_name = name.empty() ? std::string(kServiceProcessName) : std::move(name);
}

void SetClientForTesting(std::unique_ptr<zvapi::ZolvaAPI::StubInterface> stub) {
  state().early_check = {};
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
  std::string path = NativePath(ZolvaServerBin());
  if (EndsWith(path, ".exe")) path.resize(path.size() - 4);
  return path;
}

}  // namespace zolvactl::client
