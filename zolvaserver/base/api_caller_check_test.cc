#include "zolvaserver/base/api_caller_check.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "zolvaapi.grpc.pb.h"

namespace zolva {
namespace {

// Version answers the caller check's verdict.
class CheckedService final : public zvapi::ZolvaAPI::Service {
 public:
  grpc::Status Version(grpc::ServerContext* ctx, const zvapi::VersionRequest*,
                       zvapi::VersionReply*) override {
    return check_api_caller(ctx, "Version");
  }
};

class ApiCallerCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
    ASSERT_NE(port_, 0);
    set_api_caller_server_port(static_cast<uint16_t>(port_));
  }
  void TearDown() override {
    server_->Shutdown();
    set_api_caller_server_port(0);
  }
  std::unique_ptr<zvapi::ZolvaAPI::Stub> stub() {
    grpc::ChannelArguments args;
    args.SetInt("grpc.enable_http_proxy", 0);
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a connection of its own
    return zvapi::ZolvaAPI::NewStub(grpc::CreateCustomChannel(
        "127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials(), args));
  }
  static grpc::Status call(zvapi::ZolvaAPI::Stub& s) {
    grpc::ClientContext ctx;
    zvapi::VersionRequest req;
    zvapi::VersionReply reply;
    return s.Version(&ctx, req, &reply);
  }

  CheckedService service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

TEST_F(ApiCallerCheck, LooksTheCallerUpOncePerConnection) {
  const grpc::StatusCode expected =
      geteuid() == 0 ? grpc::StatusCode::OK : grpc::StatusCode::PERMISSION_DENIED;
  auto first = stub();
  uint64_t before = api_caller_lookups();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(call(*first).error_code(), expected);
  EXPECT_EQ(api_caller_lookups() - before, 1u);
  // Another connection is looked up on its own, and the first stays known.
  auto second = stub();
  EXPECT_EQ(call(*second).error_code(), expected);
  EXPECT_EQ(call(*first).error_code(), expected);
  EXPECT_EQ(api_caller_lookups() - before, 2u);
}

TEST_F(ApiCallerCheck, RefusesAConnectionNoProcessOwns) {
  // With the wrong server port, no connection of this machine matches the peer.
  set_api_caller_server_port(static_cast<uint16_t>(port_ == 1 ? 2 : 1));
  grpc::Status s = call(*stub());
  EXPECT_EQ(s.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(s.error_message(), kAdminRightsRequiredText);
}

TEST(ApiCallerCheckInProcess, ACallWithoutNetworkPeerPasses) {
  grpc::ServerContext ctx;
  EXPECT_TRUE(check_api_caller(&ctx, "Version").ok());
}

}  // namespace
}  // namespace zolva
