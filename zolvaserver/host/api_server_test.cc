#include "zolvaserver/host/api_server.h"

#include <grpcpp/health_check_service_interface.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "zolvaapi.grpc.pb.h"

namespace zolva {
namespace {

TEST(ApiServer, AddressAndPortRange) {
  EXPECT_EQ(api_address(50056), "127.0.0.1:50056");
  EXPECT_EQ(api_address(-5), "127.0.0.1:-5");
  for (int32_t bad : {0, -1, 65536, 70000}) EXPECT_FALSE(valid_api_port(bad)) << bad;
  for (int32_t good : {1, 50056, 65535}) EXPECT_TRUE(valid_api_port(good)) << good;
}

TEST(ApiServer, ServesHealthAndRefusesAPortInUse) {
  std::string error;
  // Port 0 lets the system choose; the test only needs a bound port to collide with.
  grpc::ServerBuilder probe;
  int port = 0;
  probe.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  auto holder = probe.BuildAndStart();
  ASSERT_TRUE(holder);
  ASSERT_GT(port, 0);
  holder->Shutdown();
  holder.reset();

  auto calls = std::make_shared<CallsInProgress>();
  auto server = build_api_server(api_address(port), {}, calls, error);
  ASSERT_TRUE(server) << error;
  auto second = build_api_server(api_address(port), {}, std::make_shared<CallsInProgress>(), error);
  EXPECT_FALSE(second);
  // The reason names what the system said of the port.
  EXPECT_NE(error.find("Address already in use"), std::string::npos) << error;

  grpc::HealthCheckServiceInterface* health = server->GetHealthCheckService();
  ASSERT_NE(health, nullptr);
  ShutdownServer(*server, *calls);
  server->Wait();
}

// Answers Version once `release` is set: a call in progress for as long as a test wants.
class HeldVersion final : public zvapi::ZolvaAPI::Service {
 public:
  std::atomic<bool> release{false};
  grpc::Status Version(grpc::ServerContext* /*context*/, const zvapi::VersionRequest* /*request*/,
                       zvapi::VersionReply* /*reply*/) override {
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return grpc::Status::OK;
  }
};

// A stop closes the connections that carry no call at once (an idle client, a peer that never
// answers), while a call in progress still finishes within the grace.
TEST(ApiServer, ShutdownClosesIdleConnectionsAndLetsACallInProgressFinish) {
  using namespace std::chrono_literals;
  grpc::ServerBuilder probe;
  int port = 0;
  probe.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  probe.BuildAndStart()->Shutdown();
  ASSERT_GT(port, 0);
  HeldVersion service;
  auto calls = std::make_shared<CallsInProgress>();
  std::string error;
  auto server = build_api_server(api_address(port), {&service}, calls, error);
  ASSERT_TRUE(server) << error;

  grpc::ChannelArguments args;
  args.SetInt("grpc.enable_http_proxy", 0);
  auto idle =
      grpc::CreateCustomChannel(api_address(port), grpc::InsecureChannelCredentials(), args);
  ASSERT_TRUE(idle->WaitForConnected(std::chrono::system_clock::now() + 60s));
  const int silent = ::socket(AF_INET, SOCK_STREAM, 0);  // opens HTTP/2, never answers
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(silent, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
  const std::string preface =
      std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string(9, '\0');
  ASSERT_EQ(::write(silent, preface.data(), preface.size()), static_cast<ssize_t>(preface.size()));

  auto busy =
      grpc::CreateCustomChannel(api_address(port), grpc::InsecureChannelCredentials(), args);
  auto stub = zvapi::ZolvaAPI::NewStub(busy);
  auto call = std::async(std::launch::async, [&] {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 60s);
    zvapi::VersionReply reply;
    return stub->Version(&context, {}, &reply).error_code();
  });
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (calls->count() == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(calls->count(), 1);

  // A grace far longer than the waits below: held up by the idle connections, the stop would
  // wait it out.
  constexpr std::chrono::seconds kGrace{240};
  auto stop = std::async(std::launch::async, [&] { ShutdownServer(*server, *calls, kGrace); });
  std::this_thread::sleep_for(1s);  // the call is still running well into the stop
  EXPECT_EQ(stop.wait_for(0s), std::future_status::timeout);
  service.release = true;
  EXPECT_EQ(call.get(), grpc::StatusCode::OK);
  EXPECT_EQ(stop.wait_for(kGrace / 2), std::future_status::ready);
  stop.wait();
  server->Wait();
  ::close(silent);
}

}  // namespace
}  // namespace zolva
