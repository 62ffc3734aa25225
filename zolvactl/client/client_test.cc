#include "zolvactl/client/client.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "zolvaserver/common/ping.h"

namespace zolvactl::client {
namespace {

using ::testing::ElementsAre;

// The service's stand-in process name in these tests (at most 15 characters, as /proc keeps).
constexpr const char* kStandInName = "zv_standin_srv";

TEST(SetPort, RangeAndText) {
  ASSERT_FALSE(SetPort(50056));
  EXPECT_EQ(Port(), ":50056");
  for (int32_t bad : {0, -1, 65536, 70000}) EXPECT_TRUE(SetPort(bad)) << bad;
  EXPECT_EQ(Port(), ":50056");  // unchanged by the refused values
  ASSERT_FALSE(SetPort(1));
  ASSERT_FALSE(SetPort(65535));
  EXPECT_EQ(Port(), ":65535");
}

TEST(FilterFailedIds, KeepsOrder) {
  google::protobuf::RepeatedPtrField<zvapi::FailedIDStatus> failed;
  failed.Add()->set_id(1);
  failed.Add()->set_id(5);
  EXPECT_THAT(FilterFailedIds({0, 1, 2}, failed), ElementsAre(0, 2));
  EXPECT_THAT(FilterFailedIds({}, failed), ElementsAre());
}

TEST(FromStatus, CodeAndMessage) {
  EXPECT_FALSE(FromStatus(grpc::Status::OK));
  Error err = FromStatus(grpc::Status(grpc::StatusCode::NOT_FOUND, "DG2 not found"));
  EXPECT_EQ(err.code(), 5u);
  EXPECT_EQ(err.message(), "DG2 not found");
}

// An in-process service whose Ping answers per mode and whose id lists are fixed.
class PingService final : public zvapi::ZolvaAPI::Service {
 public:
  enum Mode { kXor, kEcho, kFail } mode = kXor;
  grpc::Status Ping(grpc::ServerContext*, const zvapi::PingRequest* request,
                    zvapi::PingReply* reply) override {
    if (mode == kFail) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "down");
    reply->set_seed(mode == kXor ? zolva::PingReplySeed(request->seed()) : request->seed());
    return grpc::Status::OK;
  }
  grpc::Status DriveGroupListID(grpc::ServerContext*, const zvapi::DriveGroupListIDRequest*,
                                zvapi::DriveGroupListIDReply* reply) override {
    reply->add_dg_ids(0);
    reply->add_dg_ids(3);
    return grpc::Status::OK;
  }
  grpc::Status VirtualDriveListID(grpc::ServerContext*,
                                  const zvapi::VirtualDriveListIDRequest* request,
                                  zvapi::VirtualDriveListIDReply* reply) override {
    reply->add_vd_ids(request->dg_id() * 10);
    return grpc::Status::OK;
  }
};

struct WithService : ::testing::Test {
  PingService service;
  std::unique_ptr<grpc::Server> server;
  void SetUp() override {
    grpc::ServerBuilder builder;
    builder.RegisterService(&service);
    server = builder.BuildAndStart();
    SetClientForTesting(zvapi::ZolvaAPI::NewStub(server->InProcessChannel({})));
  }
  void TearDown() override {
    Close();
    server->Shutdown();
  }
};

TEST_F(WithService, HandshakeNeedsTheCombinedSeed) {
  EXPECT_TRUE(CheckZolvaServer());
  service.mode = PingService::kEcho;
  EXPECT_FALSE(CheckZolvaServer());
  service.mode = PingService::kFail;
  EXPECT_FALSE(CheckZolvaServer());
}

TEST_F(WithService, IdListsForCompletion) {
  EXPECT_THAT(GetExistDGIDs(), ElementsAre("0", "3"));
  EXPECT_THAT(GetExistVDIDs(2), ElementsAre("20"));
  EXPECT_THAT(GetExistPDIDs(), ElementsAre());  // the call fails: an empty list
  EXPECT_THAT(GetAvailableNVMes(), ElementsAre());
}

TEST(NoService, NoClientWithoutTheServiceProcess) {
  // A name no process has: other tests' zolva_server processes may run meanwhile.
  Close();
  SetServiceProcessNameForTesting(kStandInName);
  // Nothing listens on port 1.
  ASSERT_FALSE(SetPort(1));
  EXPECT_EQ(GetAPIClient(), nullptr);
  EXPECT_EQ(LastServiceProblem(), ServiceProblem::kNotRunning);
  EXPECT_FALSE(CheckZolvaServer());
  EXPECT_THAT(GetExistDGIDs(), ElementsAre());
  // A listener of this process, but no service process: no dial at all (no connection reached
  // the listener), so no wait for one either.
  if (geteuid() == 0) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    ASSERT_FALSE(SetPort(ntohs(a.sin_port)));
    EXPECT_EQ(GetAPIClient(), nullptr);
    EXPECT_EQ(LastServiceProblem(), ServiceProblem::kNotRunning);
    EXPECT_EQ(::accept(listener, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EAGAIN);
    ::close(listener);
  }
  SetServiceProcessNameForTesting("");
}

// A stand-in service process: /bin/sleep under kStandInName.
struct NamedProcess {
  std::filesystem::path dir;
  pid_t pid = -1;
  NamedProcess() {
    char pattern[] = "/tmp/zolvactl_client_XXXXXX";
    dir = ::mkdtemp(pattern);
    const auto program = dir / kStandInName;
    std::filesystem::copy_file("/bin/sleep", program);
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("30"), nullptr};
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) pid = -1;
  }
  ~NamedProcess() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    std::filesystem::remove_all(dir);
  }
};

TEST(ServiceProcess, DialsTheServiceOnTheLoopbackPortOnceTheProcessRuns) {
  Close();
  PingService service;
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  ASSERT_TRUE(server && port > 0);
  ASSERT_FALSE(SetPort(port));

  SetServiceProcessNameForTesting(kStandInName);
  NamedProcess process;
  ASSERT_GT(process.pid, 0);
  // The name shows in /proc once the child has started its program.
  for (int i = 0; i < 200; ++i) {
    auto names = RunningProcessNames();
    if (names && std::count(names->begin(), names->end(), kStandInName) > 0) break;
    ::usleep(10000);
  }
  EXPECT_TRUE(CheckZolvaServer());
  EXPECT_THAT(GetExistDGIDs(), ElementsAre("0", "3"));
  Close();
  service.mode = PingService::kEcho;
  EXPECT_FALSE(CheckZolvaServer());  // connected, but the handshake fails
  Close();
  SetServiceProcessNameForTesting("");
  server->Shutdown();
}

// A check begun ahead of the dial serves the dial only for the port and process name it was
// begun for: one for another port, or under another name, does not decide the next dial.
TEST(ServiceProcess, ACheckBegunAheadServesTheDialOfItsPortAndNameOnly) {
  Close();
  PingService service;
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  ASSERT_TRUE(server && port > 0);
  SetServiceProcessNameForTesting(kStandInName);
  NamedProcess process;
  ASSERT_GT(process.pid, 0);
  for (int i = 0; i < 200; ++i) {
    auto names = RunningProcessNames();
    if (names && std::count(names->begin(), names->end(), kStandInName) > 0) break;
    ::usleep(10000);
  }

  ASSERT_FALSE(SetPort(port));
  BeginServiceCheck(port);
  EXPECT_TRUE(CheckZolvaServer());  // the same port and name: its answer
  Close();

  BeginServiceCheck(1);  // nothing listens there
  EXPECT_TRUE(CheckZolvaServer());
  Close();

  SetServiceProcessNameForTesting("zv_no_such_srv");
  BeginServiceCheck(port);  // under a name no process has
  SetServiceProcessNameForTesting(kStandInName);
  EXPECT_TRUE(CheckZolvaServer());
  Close();

  for (int32_t bad : {0, -1, 65536}) BeginServiceCheck(bad);  // nothing begun
  EXPECT_TRUE(CheckZolvaServer());
  Close();

  // The answer is taken once: a later dial checks anew (here: without the process).
  BeginServiceCheck(port);
  EXPECT_TRUE(CheckZolvaServer());
  Close();
  SetServiceProcessNameForTesting("zv_no_such_srv");
  EXPECT_FALSE(CheckZolvaServer());
  EXPECT_EQ(LastServiceProblem(), ServiceProblem::kNotRunning);
  Close();
  SetServiceProcessNameForTesting("");
  server->Shutdown();
}

}  // namespace
}  // namespace zolvactl::client
