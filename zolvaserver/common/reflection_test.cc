// A server built from the generated services with server reflection enabled
// publishes both schema files, messages that no call carries included, and
// answers calls under the generated method paths.
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/unknown_field_set.h>
#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/byte_buffer.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "zolvaapi.grpc.pb.h"
#include "zolvaapiv2.grpc.pb.h"

namespace {

using google::protobuf::UnknownFieldSet;

// Overrides a single method; the others keep the generated base class's default, which answers
// UNIMPLEMENTED.
class PingOnly final : public zvapi::ZolvaAPI::Service {
 public:
  grpc::Status Ping(grpc::ServerContext*, const zvapi::PingRequest* request,
                    zvapi::PingReply* reply) override {
    // CallsReachTheirHandlers repeats this mask in its expectation, so the two must change
    // together.
    reply->set_seed(request->seed() ^ 0x5A5A5A5Au);
    return grpc::Status::OK;
  }
};

class SnapshotOnly final : public zvapiv2::ZolvaAPIV2::Service {
 public:
  grpc::Status ManagedResources(grpc::ServerContext*, const zvapi::Void*,
                                zvapiv2::ManagedResourcesInfo* reply) override {
    // One entry with a recognisable id, which the client side looks for to know that this handler
    // answered.
    reply->add_pds()->set_pd_id(3);
    return grpc::Status::OK;
  }
};

// One server on a loopback port, shared by the tests of this file.
class ReflectionServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Must run before the ServerBuilder is constructed: the builder collects the registered
    // plugins in its constructor, and a later call would leave this server without reflection.
    grpc::reflection::InitProtoReflectionServerBuilderPlugin();
    v1_ = new PingOnly;
    v2_ = new SnapshotOnly;
    grpc::ServerBuilder builder;
    int port = 0;
    // Port 0 lets the system pick a free port, so parallel runs do not collide. The chosen number
    // is written to port only once BuildAndStart has bound it, which is why it is checked after
    // that call.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(v1_);
    builder.RegisterService(v2_);
    server_ = builder.BuildAndStart().release();
    ASSERT_NE(server_, nullptr);
    ASSERT_GT(port, 0);
    grpc::ChannelArguments args;
    // Keeps a proxy set in the environment from being used for this loopback connection.
    args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
    channel_ = new std::shared_ptr<grpc::Channel>(grpc::CreateCustomChannel(
        "127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args));
  }
  static void TearDownTestSuite() {
    delete channel_;
    // A deadline of now cancels calls still in progress instead of waiting for them. The server
    // goes before v2_ and v1_ because it holds plain pointers to the registered services, which
    // must outlive it.
    server_->Shutdown(std::chrono::system_clock::now());
    delete server_;
    delete v2_;
    delete v1_;
  }

  // Computed anew for each call, so a call that gets no answer fails after ten seconds instead of
  // hanging the test.
  static std::chrono::system_clock::time_point Deadline() {
    return std::chrono::system_clock::now() + std::chrono::seconds(10);
  }

  // One request and its answer on the reflection stream. The reflection
  // messages are read with UnknownFieldSet (field numbers of the public
  // reflection.proto), so the test needs no generated copy of them.
  static void Reflect(const std::string& request, UnknownFieldSet& answer) {
    grpc::GenericStub stub(*channel_);
    grpc::CompletionQueue cq;
    grpc::ClientContext ctx;
    ctx.set_deadline(Deadline());
    auto call = stub.PrepareCall(
        &ctx, "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo", &cq);
    // Starts one operation and blocks until the queue reports it finished. With never more than
    // one operation pending, the next event must belong to it, so the same tag value serves for
    // all of them. The result is the event's ok flag, which is false when, for example, a read
    // finds the stream ended.
    auto step = [&cq](auto&& op) {
      void* tag = nullptr;
      bool ok = false;
      op(reinterpret_cast<void*>(1));
      EXPECT_TRUE(cq.Next(&tag, &ok));
      return ok;
    };
    EXPECT_TRUE(step([&](void* t) { call->StartCall(t); }));
    // The request is already in wire form, so it goes out as a single raw slice without a message
    // class.
    grpc::Slice slice(request);
    grpc::ByteBuffer out(&slice, 1);
    EXPECT_TRUE(step([&](void* t) { call->Write(out, t); }));
    grpc::ByteBuffer in;
    EXPECT_TRUE(step([&](void* t) { call->Read(&in, t); }));
    std::vector<grpc::Slice> slices;
    EXPECT_TRUE(in.Dump(&slices).ok());
    std::string bytes;
    // A received message may be spread over several slices; they are joined before parsing.
    for (const auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
    EXPECT_TRUE(answer.ParseFromString(bytes));
    // Closing the sending side tells the server that no more requests follow, so it can end the
    // stream. Finish waits for that end and would otherwise sit until the deadline.
    EXPECT_TRUE(step([&](void* t) { call->WritesDone(t); }));
    grpc::Status status;
    EXPECT_TRUE(step([&](void* t) { call->Finish(&status, t); }));
    EXPECT_TRUE(status.ok()) << status.error_message();
    // A completion queue has to be shut down and then drained until Next returns false before it
    // may be destroyed.
    cq.Shutdown();
    void* tag;
    bool ok;
    while (cq.Next(&tag, &ok)) {
    }
  }

  // A string field of a request: tag, length, text.
  static std::string StringField(int number, const std::string& text) {
    std::string out;
    // Wire type 2 marks a length-delimited field. Tag and length are written as one byte each, so
    // the number must be at most 15 and the text at most 127 bytes long. StringField(7, "*") gives
    // 7 << 3 | 2 = 0x3A, then 0x01, then "*".
    out += static_cast<char>(number << 3 | 2);
    out += static_cast<char>(text.size());
    return out + text;
  }

  // Collects the payloads of one field in the order they arrived. Strings and nested messages
  // share this wire type, so the caller decides whether a payload is text or needs parsing again.
  // An absent field gives an empty list, hence the size checks before the callers index the
  // result.
  static std::vector<std::string> LengthDelimited(const UnknownFieldSet& set, int number) {
    std::vector<std::string> out;
    for (int i = 0; i < set.field_count(); ++i) {
      if (set.field(i).number() == number &&
          set.field(i).type() == google::protobuf::UnknownField::TYPE_LENGTH_DELIMITED) {
        out.push_back(set.field(i).length_delimited());
      }
    }
    return out;
  }

  static PingOnly* v1_;
  static SnapshotOnly* v2_;
  static grpc::Server* server_;
  // A pointer to the shared_ptr, so that TearDownTestSuite can drop the suite's reference at a
  // chosen moment rather than at program exit.
  static std::shared_ptr<grpc::Channel>* channel_;
};

PingOnly* ReflectionServer::v1_ = nullptr;
SnapshotOnly* ReflectionServer::v2_ = nullptr;
grpc::Server* ReflectionServer::server_ = nullptr;
std::shared_ptr<grpc::Channel>* ReflectionServer::channel_ = nullptr;

TEST_F(ReflectionServer, ListsBothServices) {
  // ServerReflectionRequest.list_services = 7; the answer's
  // list_services_response = 6 holds ServiceResponse entries (1) with name (1).
  UnknownFieldSet answer;
  Reflect(StringField(7, "*"), answer);
  const auto responses = LengthDelimited(answer, 6);
  ASSERT_EQ(responses.size(), 1u);
  UnknownFieldSet list;
  ASSERT_TRUE(list.ParseFromString(responses[0]));
  std::vector<std::string> names;
  for (const auto& entry : LengthDelimited(list, 1)) {
    UnknownFieldSet service;
    ASSERT_TRUE(service.ParseFromString(entry));
    names.push_back(LengthDelimited(service, 1).at(0));
  }
  // Looks for membership only, since the list may hold further services, such as reflection
  // itself.
  EXPECT_NE(std::find(names.begin(), names.end(), "zvapi.ZolvaAPI"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "zvapiv2.ZolvaAPIV2"), names.end());
}

TEST_F(ReflectionServer, PublishesBothFilesWithUncarriedMessages) {
  // file_containing_symbol = 4; file_descriptor_response = 4 holds the
  // serialized FileDescriptorProtos (1) of the file and its dependencies.
  UnknownFieldSet answer;
  // Asks only for a symbol of the second schema; the first one has to come along as its
  // dependency.
  Reflect(StringField(4, "zvapiv2.ZolvaAPIV2"), answer);
  const auto responses = LengthDelimited(answer, 4);
  ASSERT_EQ(responses.size(), 1u);
  UnknownFieldSet files;
  ASSERT_TRUE(files.ParseFromString(responses[0]));
  std::map<std::string, google::protobuf::FileDescriptorProto> by_name;
  for (const auto& bytes : LengthDelimited(files, 1)) {
    google::protobuf::FileDescriptorProto file;
    ASSERT_TRUE(file.ParseFromString(bytes));
    by_name[file.name()] = file;
  }
  // The counts are asserted before by_name is indexed, because operator[] would quietly insert an
  // empty descriptor for a missing name.
  ASSERT_EQ(by_name.count("zolvaapiv2.proto"), 1u);
  ASSERT_EQ(by_name.count("zolvaapi.proto"), 1u);
  EXPECT_EQ(by_name["zolvaapiv2.proto"].dependency(0), "zolvaapi.proto");
  const auto& v1 = by_name["zolvaapi.proto"];
  EXPECT_EQ(v1.package(), "zvapi");
  EXPECT_EQ(v1.options().go_package(), "zolvactl/internal/zvapi");
  // Counts top-level messages only, nested ones not included. Adding or removing one in
  // zolvaapi.proto means changing this number, and likewise the method count below.
  EXPECT_EQ(v1.message_type_size(), 127);
  std::vector<std::string> messages;
  for (const auto& m : v1.message_type()) messages.push_back(m.name());
  for (const char* uncarried :
       {"ZolvaConfig", "MDConfig", "NqnNamespace", "DriveGroupEnableRequest"}) {
    EXPECT_NE(std::find(messages.begin(), messages.end(), uncarried), messages.end()) << uncarried;
  }
  ASSERT_EQ(v1.service_size(), 1);
  EXPECT_EQ(v1.service(0).method_size(), 46);
}

TEST_F(ReflectionServer, CallsReachTheirHandlers) {
  auto v1 = zvapi::ZolvaAPI::NewStub(*channel_);
  grpc::ClientContext ping_ctx;
  ping_ctx.set_deadline(Deadline());
  zvapi::PingRequest ping;
  ping.set_seed(0x0F0F0F0Fu);
  zvapi::PingReply pong;
  ASSERT_TRUE(v1->Ping(&ping_ctx, ping, &pong).ok());
  // 0x0F ^ 0x5A is 0x55 in each byte, so the expected seed is 0x55555555.
  EXPECT_EQ(pong.seed(), 0x0F0F0F0Fu ^ 0x5A5A5A5Au);

  // A ClientContext serves a single call, so each call here gets its own.
  grpc::ClientContext version_ctx;
  version_ctx.set_deadline(Deadline());
  zvapi::VersionReply version;
  EXPECT_EQ(v1->Version(&version_ctx, zvapi::VersionRequest(), &version).error_code(),
            grpc::StatusCode::UNIMPLEMENTED);

  auto v2 = zvapiv2::ZolvaAPIV2::NewStub(*channel_);
  grpc::ClientContext snapshot_ctx;
  snapshot_ctx.set_deadline(Deadline());
  zvapiv2::ManagedResourcesInfo snapshot;
  ASSERT_TRUE(v2->ManagedResources(&snapshot_ctx, zvapi::Void(), &snapshot).ok());
  ASSERT_EQ(snapshot.pds_size(), 1);
  EXPECT_EQ(snapshot.pds(0).pd_id(), 3);
}

}  // namespace
