// The call frame and the calls without RAID state: readiness texts and their order, Version,
// Ping, ServiceStatus, the NVMe-oF and remote-target calls, and the text helpers.

#include "zolvaserver/service/zolva_service.h"

#include <google/protobuf/descriptor.h>
#include <grpcpp/generic/generic_stub.h>
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "zolvaserver/base/build_version.h"
#include "zolvaserver/common/ping.h"
#include "zolvaserver/raid/zolva_config.h"
#include "zolvaserver/service/call_gate.h"
#include "zolvaserver/service/testing/service_harness.h"
#include "zolvaserver/service/testing/service_test_peer.h"

namespace zolva {
namespace {

using testing::client_context;
using testing::ServiceHarness;

// The set is a group of single characters, not a suffix: "abcxx" with "x" loses both x's, while "a
// \t\r\n" with " " stays whole because its last character is a newline, which stops the trim at
// once. Text made up only of set characters ends up empty, leading blanks stay, and the \xff case
// covers bytes above the ASCII range.
TEST(TextHelpers, RtrimAndRtrimCopy) {
  struct Case {
    std::string in, set, out;
  } cases[] = {
      {"nqn.x   ", " ", "nqn.x"},   {"   ", " ", ""},           {"a \t\r\n", " ", "a \t\r\n"},
      {"a \t\r\n", " \t\r\n", "a"}, {"abcxx", "x", "abc"},      {"", " ", ""},
      {" lead", " ", " lead"},      {"a\xff\xff", "\xff", "a"},
  };
  for (const auto& c : cases) {
    std::string text = c.in;
    rtrim(text, c.set);
    EXPECT_EQ(text, c.out) << "[" << c.in << "]";
  }
  // Without a set argument, space, tab, CR and LF are all stripped, but from the end only, so a
  // leading space and an inner newline survive.
  EXPECT_EQ(rtrim_copy(" PD name \t\r\n"), " PD name");
  EXPECT_EQ(rtrim_copy("\r\n"), "");
  EXPECT_EQ(rtrim_copy("x\ny"), "x\ny");
}

// The gate table names every method of the schema once, in its order, and only Version, Ping
// and ServiceStatus pass without the caller check.
TEST(CallFrame, EveryMethodHasOneGateInSchemaOrder) {
  // The expected names come from the descriptor compiled into the binary, so adding, removing or
  // moving a method in the schema without the same change in kCallGates fails here.
  const google::protobuf::ServiceDescriptor* api =
      google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(
          zvapi::ZolvaAPI::service_full_name());
  ASSERT_NE(api, nullptr);
  std::vector<std::string> methods, rows, open;
  for (int i = 0; i < api->method_count(); ++i) methods.push_back(api->method(i)->name());
  for (const CallGateRow& row : kCallGates) {
    rows.emplace_back(row.method);
    if ((row.gate & kCallerCheck) == 0) open.emplace_back(row.method);
    // Comparing addresses rather than names also catches duplicates: the lookup can return only
    // one of two rows with the same name, so the other one would fail.
    EXPECT_EQ(find_call_gate(row.method), &row) << row.method;
  }
  EXPECT_EQ(rows, methods);
  EXPECT_EQ(open, (std::vector<std::string>{"Version", "Ping", "ServiceStatus"}));
  EXPECT_EQ(find_call_gate("NoSuchCall"), nullptr);
}

// Before the start only the calls without RAID state and the device listings are served;
// every other call answers 14 "Service not activated" (from its frame, or for PhysicalDriveEdit
// and EventJson from its body), and none is refused by the caller check (the tests call from
// within the machine as its administrator).
TEST(CallFrame, OnlyTheCallsWithoutRaidStateServeBeforeTheStart) {
  ServiceHarness h;
  // The generic stub takes the method as a path string, which lets one loop reach every row of the
  // table without a typed request for each call.
  grpc::GenericStub generic(grpc::CreateChannel("127.0.0.1:" + std::to_string(h.port),
                                                grpc::InsecureChannelCredentials()));
  std::vector<std::string> served;
  for (const CallGateRow& row : kCallGates) {
    const std::string method(row.method);
    // Zero bytes are a valid encoding of a message with no field set, so the same request parses
    // for every method.
    grpc::Slice empty("");
    grpc::ByteBuffer request(&empty, 1);
    grpc::ByteBuffer response;
    // UnaryCall returns at once and reports through the callback. Waiting on the future keeps the
    // context, both buffers and the promise, all locals of this pass, alive until the call has
    // ended.
    std::promise<grpc::Status> answer;
    auto ctx = client_context();
    generic.UnaryCall(ctx.get(), "/zvapi.ZolvaAPI/" + method, grpc::StubOptions(), &request,
                      &response, [&answer](grpc::Status s) { answer.set_value(std::move(s)); });
    const grpc::Status s = answer.get_future().get();
    EXPECT_NE(s.error_code(), grpc::StatusCode::PERMISSION_DENIED) << method;
    // gRPC itself answers UNIMPLEMENTED for a method that has no handler, so the text is checked
    // to show that the refusal comes from the service.
    if (s.error_code() == grpc::StatusCode::UNIMPLEMENTED) {
      EXPECT_EQ(s.error_message(), kFeatureNotSupportedText) << method;
    }
    // The code alone is not enough, because a client channel also reports UNAVAILABLE when it
    // cannot connect.
    const bool not_activated =
        s.error_code() == grpc::StatusCode::UNAVAILABLE && s.error_message() == kNotActivatedText;
    // A gate that asks for readiness is answered by it.
    if ((row.gate & kNeedsReady) != 0) EXPECT_TRUE(not_activated) << method;
    // Served here means any answer other than the not-activated one, errors included, which is why
    // the remote-target calls that answer UNIMPLEMENTED are in the list below.
    if (!not_activated) served.push_back(method);
  }
  EXPECT_EQ(served,
            (std::vector<std::string>{
                "Version", "Ping", "ServiceStatus", "NVMeDriveList", "NVMeDriveListPath",
                "SCSIDriveList", "NVMeoFTargetCreate", "NVMeoFTargetDelete", "RemoteTargetConnect",
                "RemoteTargetDisconnect", "RemoteTargetList", "NVMeoFTargetExport",
                "NVMeoFTargetUnexport", "NVMeoFTargetList", "NVMeoFTargetDescribe"}));
}

// The TCC flag outranks the HAGS flag, and both outrank the initialized flag: with tcc and hags
// set the TCC text is given, and with hags alone the call is refused even when initialized is
// true. Only false, false, true yields OK.
TEST(CallFrame, ReadinessTextsInOrder) {
  ServiceHarness h;
  ZolvaServiceTestPeer peer(*h.service);
  struct Case {
    bool tcc, hags, initialized;
    grpc::StatusCode code;
    std::string text;
  } cases[] = {
      {true, true, false, grpc::StatusCode::UNAVAILABLE, kTccRebootText},
      {true, false, true, grpc::StatusCode::UNAVAILABLE, kTccRebootText},
      {false, true, false, grpc::StatusCode::UNAVAILABLE, kHagsRebootText},
      {false, true, true, grpc::StatusCode::UNAVAILABLE, kHagsRebootText},
      {false, false, false, grpc::StatusCode::UNAVAILABLE, "Service not activated"},
      {false, false, true, grpc::StatusCode::OK, ""},
  };
  for (const auto& c : cases) {
    peer.set_flags(c.tcc, c.hags, c.initialized);
    grpc::Status s = peer.check_ready();
    EXPECT_EQ(s.error_code(), c.code) << c.tcc << c.hags << c.initialized;
    EXPECT_EQ(s.error_message(), c.text);
    EXPECT_TRUE(s.error_details().empty());
  }
  // The cases above compare against the constants themselves, so the wording is spelled out here;
  // a changed constant would otherwise go unnoticed. The CR LF is part of the text that clients
  // receive.
  EXPECT_EQ(std::string(kTccRebootText),
            "Service not activated\r\nDue to switch GPU to TCC mode, Please reboot system to "
            "active service.");
  EXPECT_EQ(std::string(kHagsRebootText),
            "Service not activated\r\nDue to enable hardware-accelerated GPU scheduling, Please "
            "reboot system to active service.");

  // A guarded call answers the same texts over the API, its reply left empty; ServiceStatus
  // reports the flags.
  struct ApiCase {
    bool tcc, hags;
    std::string text;
  } api_cases[] = {{true, true, kTccRebootText},
                   {false, true, kHagsRebootText},
                   {false, false, "Service not activated"}};
  for (const auto& c : api_cases) {
    peer.set_flags(c.tcc, c.hags, false);
    zvapi::PhysicalDriveListRequest req;
    req.set_all(true);
    zvapi::PhysicalDriveListReply pl;
    grpc::Status s = h.stub->PhysicalDriveList(client_context().get(), req, &pl);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(s.error_message(), c.text);
    zvapi::DriveGroupListReply dl;
    s = h.stub->DriveGroupList(client_context().get(), {}, &dl);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(s.error_message(), c.text);
  }
  // One pending reboot flag is enough for need_reboot, and ServiceStatus still succeeds in a state
  // where the guarded calls are refused.
  peer.set_flags(false, true, false);
  zvapi::ServiceStatusReply st;
  ASSERT_TRUE(h.stub->ServiceStatus(client_context().get(), {}, &st).ok());
  EXPECT_FALSE(st.service_ready());
  EXPECT_TRUE(st.need_reboot());
  EXPECT_TRUE(st.controller_available());
  peer.set_flags(false, false, false);
}

TEST(CallFrame, CallsWithoutStateAnswerBeforeInitialize) {
  ServiceHarness h;
  // The two halves differ in every byte, so a reply that swapped low and high would fail the
  // checks on Version below.
  h.config->conf().set_uuid_low(0x1122334455667788ull);
  h.config->conf().set_uuid_high(0x99AABBCCDDEEFF00ull);

  for (uint32_t seed : {0u, 1u, 0xDEADBEEFu, kPingHandshakeValue, 0xFFFFFFFFu}) {
    zvapi::PingRequest req;
    req.set_seed(seed);
    zvapi::PingReply reply;
    ASSERT_TRUE(h.stub->Ping(client_context().get(), req, &reply).ok());
    // The reply is the seed XORed with the handshake value, so seed 0 returns the value itself and
    // a seed equal to the value returns 0. Applying the XOR again restores the seed, which lets a
    // caller check the answer.
    EXPECT_EQ(reply.seed(), seed ^ kPingHandshakeValue);
    EXPECT_EQ(reply.seed() ^ kPingHandshakeValue, seed);
  }

  zvapi::VersionReply v;
  ASSERT_TRUE(h.stub->Version(client_context().get(), {}, &v).ok());
  EXPECT_EQ(v.server_version(), build_version);
  EXPECT_EQ(v.product_line(), "Quorvantine");
  EXPECT_EQ(v.gpu_type(), 0);
  EXPECT_EQ(v.uuid_low(), 0x1122334455667788ull);
  EXPECT_EQ(v.uuid_high(), 0x99AABBCCDDEEFF00ull);
  EXPECT_FALSE(v.kmod_version().empty());

  zvapi::ServiceStatusReply st;
  ASSERT_TRUE(h.stub->ServiceStatus(client_context().get(), {}, &st).ok());
  EXPECT_FALSE(st.service_ready());
  EXPECT_TRUE(st.controller_available());
  EXPECT_FALSE(st.need_reboot());

  zvapi::RemoteTargetListReply rl;
  grpc::Status s = h.stub->RemoteTargetList(client_context().get(), {}, &rl);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(s.error_message(), "Feature not supported for Windows");
  zvapi::RemoteTargetConnectReply rc;
  s = h.stub->RemoteTargetConnect(client_context().get(), {}, &rc);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(s.error_message(), "Feature not supported for Windows");

  zvapi::NVMeoFTargetListReply nl;
  ASSERT_TRUE(h.stub->NVMeoFTargetList(client_context().get(), {}, &nl).ok());
  // A serialized size of 0 shows that no field at all was filled in, without naming each one.
  EXPECT_EQ(nl.ByteSizeLong(), 0u);
  zvapi::NVMeoFTargetExportReply ne;
  EXPECT_TRUE(h.stub->NVMeoFTargetExport(client_context().get(), {}, &ne).ok());
}

TEST(CallFrame, VersionWithoutDriverAnswerLeavesKernelVersionEmpty) {
  // A service made without a driver handle still answers Version.
  ServiceHarness h;
  // The null first argument is the missing driver handle. Config and notifier are shared with the
  // harness, which is declared first and so outlives this second service.
  ZolvaService bare(nullptr, h.config, h.notifier, 1);
  zvapi::VersionReply v;
  grpc::ServerContext ctx;
  zvapi::VersionRequest req;
  // Version is called directly on the object, not over a channel, so no port is needed. The
  // missing driver leaves one field empty and does not fail the call.
  ASSERT_TRUE(bare.Version(&ctx, &req, &v).ok());
  EXPECT_TRUE(v.kmod_version().empty());
  EXPECT_EQ(v.server_version(), build_version);
}

}  // namespace
}  // namespace zolva
