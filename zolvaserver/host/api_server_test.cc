#include "zolvaserver/host/api_server.h"

#include <grpcpp/health_check_service_interface.h>
#include <gtest/gtest.h>

#include <string>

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

  auto server = build_api_server(api_address(port), {}, error);
  ASSERT_TRUE(server) << error;
  auto second = build_api_server(api_address(port), {}, error);
  EXPECT_FALSE(second);
  EXPECT_FALSE(error.empty());

  grpc::HealthCheckServiceInterface* health = server->GetHealthCheckService();
  ASSERT_NE(health, nullptr);
  ShutdownServer(*server);
  server->Wait();
}

}  // namespace
}  // namespace zolva
