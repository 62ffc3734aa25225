#include "zolvaserver/notify/zolva_api_v2_service.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace zolva {
// A namespace of its own: the notifier tests beside it use the same letters.
namespace v2_service_test {
namespace {

using namespace std::chrono_literals;

class FakeSource : public ManagedResourcesSource {
 public:
  bool fail = false;
  void collect_managed_resources(zvapiv2::ManagedResourcesInfo* reply) override {
    if (fail) throw std::runtime_error("boom");
    reply->add_pds()->set_pd_id(7);
    reply->mutable_cc_info()->mutable_setting();
  }
};

// A real API server on a loopback port with the v2 service, and a client channel.
class V2Server : public ::testing::Test {
 protected:
  void SetUp() override { start(source_); }
  void TearDown() override { stop(); }

  void start(std::shared_ptr<ManagedResourcesSource> source) {
    notifier_ = std::make_shared<ResourceUpdateNotifier>();
    service_ = std::make_unique<ZolvaAPIV2Service>(notifier_, std::move(source));
    service_->set_poll_interval(100ms);
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(service_.get());
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    grpc::ChannelArguments args;
    args.SetInt("grpc.enable_http_proxy", 0);
    channel_ = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                         grpc::InsecureChannelCredentials(), args);
    stub_ = zvapiv2::ZolvaAPIV2::NewStub(channel_);
  }
  void stop() {
    if (!server_) return;
    service_->Stop();
    server_->Shutdown();
    server_.reset();
    service_.reset();
  }
  // Waits (bounded) until the notifier has `n` listeners.
  bool wait_listeners(size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (notifier_->listener_count() != n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
  static std::vector<int> types(const zvapiv2::ResourceChangeInfo& info) {
    return {info.types().begin(), info.types().end()};
  }

  std::shared_ptr<FakeSource> source_ = std::make_shared<FakeSource>();
  std::shared_ptr<ResourceUpdateNotifier> notifier_;
  std::unique_ptr<ZolvaAPIV2Service> service_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<zvapiv2::ZolvaAPIV2::Stub> stub_;
};

constexpr int32_t PD = zvapiv2::ZOLVA_PD, DG = zvapiv2::ZOLVA_DG, VD = zvapiv2::ZOLVA_VD,
                  CC = zvapiv2::ZOLVA_CC;

TEST_F(V2Server, StreamMergesReportsAndLosesThoseMadeWithNoStreamOpen) {
  notifier_->Notify({VD});  // no stream open: lost
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 20s);
  zvapi::Void request;
  auto reader = stub_->ListenResourceChange(&context, request);
  ASSERT_TRUE(wait_listeners(1));
  notifier_->Notify({PD});
  notifier_->Notify({PD, DG, VD, CC});
  zvapiv2::ResourceChangeInfo info;
  ASSERT_TRUE(reader->Read(&info));
  // The first report may go out alone at once; the rest merge into the next notice.
  std::vector<int> seen = types(info);
  if (seen == std::vector<int>{0}) {
    ASSERT_TRUE(reader->Read(&info));
    seen = types(info);
  }
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 8}));
  notifier_->Notify({CC});
  notifier_->Notify({DG});
  ASSERT_TRUE(reader->Read(&info));
  EXPECT_EQ(types(info), (std::vector<int>{1, 8}));
  context.TryCancel();
  EXPECT_FALSE(reader->Read(&info));
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(wait_listeners(0));  // the handler noticed the cancel and unregistered
}

TEST_F(V2Server, StopEndsOpenStreamsSoShutdownIsBounded) {
  grpc::ClientContext a, b;
  zvapi::Void request;
  auto first = stub_->ListenResourceChange(&a, request);
  auto second = stub_->ListenResourceChange(&b, request);
  ASSERT_TRUE(wait_listeners(2));
  service_->set_poll_interval(60s);  // only Stop can end the sleeps now
  notifier_->Notify({PD});
  zvapiv2::ResourceChangeInfo info;
  // Both streams are in their sleep after the first notice or still polling; either way
  // Stop must end them, well before a sleep would have.
  const auto begin = std::chrono::steady_clock::now();
  stop();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 30s);
  while (first->Read(&info)) {
  }
  while (second->Read(&info)) {
  }
  EXPECT_EQ(first->Finish().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_EQ(second->Finish().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_EQ(notifier_->listener_count(), 0u);
}

TEST_F(V2Server, ManagedResourcesAnswersTheSourceSnapshot) {
  grpc::ClientContext context;
  zvapi::Void request;
  zvapiv2::ManagedResourcesInfo reply;
  ASSERT_TRUE(stub_->ManagedResources(&context, request, &reply).ok());
  ASSERT_EQ(reply.pds_size(), 1);
  EXPECT_EQ(reply.pds(0).pd_id(), 7);
  EXPECT_TRUE(reply.has_cc_info());

  source_->fail = true;
  grpc::ClientContext failing;
  const grpc::Status status = stub_->ManagedResources(&failing, request, &reply);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(status.error_message(), "Unexpected error in RPC handling");
}

TEST_F(V2Server, WithoutSourceManagedResourcesIsUnimplemented) {
  stop();
  start(nullptr);
  grpc::ClientContext context;
  zvapi::Void request;
  zvapiv2::ManagedResourcesInfo reply;
  EXPECT_EQ(stub_->ManagedResources(&context, request, &reply).error_code(),
            grpc::StatusCode::UNIMPLEMENTED);
}

}  // namespace
}  // namespace v2_service_test
}  // namespace zolva
