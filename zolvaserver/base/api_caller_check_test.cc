#include "zolvaserver/base/api_caller_check.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "zolvaapi.grpc.pb.h"
#include "zolvaserver/common/log_tap.h"

namespace zolva {
namespace {

// Version answers the caller check's verdict; Ping, an open call, only starts the lookup.
class CheckedService final : public zvapi::ZolvaAPI::Service {
 public:
  grpc::Status Version(grpc::ServerContext* ctx, const zvapi::VersionRequest*,
                       zvapi::VersionReply*) override {
    return check_api_caller(ctx, "Version");
  }
  grpc::Status Ping(grpc::ServerContext* ctx, const zvapi::PingRequest*,
                    zvapi::PingReply*) override {
    prefetch_api_caller(ctx);
    return grpc::Status::OK;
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
  static grpc::Status ping(zvapi::ZolvaAPI::Stub& s) {
    grpc::ClientContext ctx;
    zvapi::PingRequest req;
    zvapi::PingReply reply;
    return s.Ping(&ctx, req, &reply);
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

// The open call's lookup runs in the background, and the checked calls after it use its
// verdict (waiting for it, or making it themselves when it has not begun): one lookup.
TEST_F(ApiCallerCheck, AnOpenCallStartsTheLookupThatTheCheckedCallsUse) {
  const grpc::StatusCode expected =
      geteuid() == 0 ? grpc::StatusCode::OK : grpc::StatusCode::PERMISSION_DENIED;
  uint64_t before = api_caller_lookups();
  auto alone = stub();
  ASSERT_TRUE(ping(*alone).ok());
  ASSERT_TRUE(ping(*alone).ok());
  for (int i = 0; i < 500 && api_caller_lookups() == before; ++i) usleep(10 * 1000);
  EXPECT_EQ(api_caller_lookups() - before, 1u);  // with no checked call to make it
  EXPECT_EQ(call(*alone).error_code(), expected);
  EXPECT_EQ(api_caller_lookups() - before, 1u);

  before = api_caller_lookups();
  auto handshake = stub();
  ASSERT_TRUE(ping(*handshake).ok());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(call(*handshake).error_code(), expected);
  EXPECT_EQ(api_caller_lookups() - before, 1u);
}

// Connections made at once, each with its handshake and checked calls: every one is looked up
// exactly once, whichever of its calls and the background thread gets there first.
TEST_F(ApiCallerCheck, ConnectionsAtOnceAreEachLookedUpOnce) {
  const grpc::StatusCode expected =
      geteuid() == 0 ? grpc::StatusCode::OK : grpc::StatusCode::PERMISSION_DENIED;
  constexpr int kThreads = 6, kConnectionsEach = 5;
  const uint64_t before = api_caller_lookups();
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int c = 0; c < kConnectionsEach; ++c) {
        auto s = stub();
        if ((t + c) % 2 == 0 && !ping(*s).ok()) ++wrong;  // half of them without a handshake
        for (int i = 0; i < 2; ++i)
          if (call(*s).error_code() != expected) ++wrong;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(api_caller_lookups() - before, uint64_t{kThreads * kConnectionsEach});
}

// Connections waiting for their lookup at once are looked up in one round (one read of the
// tables), each with its own verdict: many new connections cost one read, not one each.
TEST_F(ApiCallerCheck, WaitingConnectionsShareOneRound) {
  const grpc::StatusCode expected =
      geteuid() == 0 ? grpc::StatusCode::OK : grpc::StatusCode::PERMISSION_DENIED;
  constexpr int kConnections = 8;
  hold_api_caller_lookups_for_testing(true);
  const uint64_t rounds = api_caller_lookup_rounds(), lookups = api_caller_lookups();
  std::vector<std::unique_ptr<zvapi::ZolvaAPI::Stub>> stubs;
  for (int i = 0; i < kConnections; ++i) {
    stubs.push_back(stub());
    ASSERT_TRUE(ping(*stubs.back()).ok());  // queues the connection's lookup
  }
  EXPECT_EQ(api_caller_lookup_rounds(), rounds);
  hold_api_caller_lookups_for_testing(false);
  for (auto& s : stubs) EXPECT_EQ(call(*s).error_code(), expected);
  EXPECT_EQ(api_caller_lookup_rounds() - rounds, 1u);
  EXPECT_EQ(api_caller_lookups() - lookups, uint64_t{kConnections});
  // Known verdicts cost nothing more.
  for (auto& s : stubs) EXPECT_EQ(call(*s).error_code(), expected);
  EXPECT_EQ(api_caller_lookup_rounds() - rounds, 1u);
}

// Refused, and logged once for many refusals of the same call in a short time (any local
// program could fill the log otherwise).
TEST_F(ApiCallerCheck, RefusesAConnectionNoProcessOwns) {
  // With the wrong server port, no connection of this machine matches the peer.
  set_api_caller_server_port(static_cast<uint16_t>(port_ == 1 ? 2 : 1));
  zolva::testing::CapturedLog log(spdlog::level::warn);
  auto s1 = stub();
  for (int i = 0; i < 5; ++i) {
    grpc::Status s = call(*s1);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::PERMISSION_DENIED);
    EXPECT_EQ(s.error_message(), kAdminRightsRequiredText);
  }
  EXPECT_EQ(log.count(spdlog::level::warn, "Version refused: no process of this machine owns"), 1u)
      << log.text();
}

TEST(ApiCallerCheckInProcess, ACallWithoutNetworkPeerPasses) {
  grpc::ServerContext ctx;
  EXPECT_TRUE(check_api_caller(&ctx, "Version").ok());
}

}  // namespace
}  // namespace zolva
