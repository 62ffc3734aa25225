// A fake management service for the tool's tests. Its program is named
// zolva_server, so /proc/PID/comm matches what the tool looks for, but it only
// answers scripted replies and records the requests it receives.
//
//   zolva_server -v
//       prints $FAKE_ZOLVA_VERSION_TEXT (default "Quorvantine 0.0.0-0.gfake.000\n")
//       and exits with $FAKE_ZOLVA_VERSION_STATUS (default 0).
//   zolva_server --script FILE [--record FILE] [--port N] [--port-file FILE]
//       serves zvapi.ZolvaAPI on 127.0.0.1 (port 0 picks a free port; the port
//       in use is written to the port file once the server listens).
//
// Script (JSON):
//   {
//     "ping": "xor" | "echo" | "silent",   // answer, seed unchanged, never answer
//     "replies": {
//       "<Method>": {"reply": {...reply as JSON...}, "delay_ms": 0}
//                 | {"status": {"code": 5, "message": "DG2 not found"}}
//                 | [ one of the above per call, the last one repeated ]
//     }
//   }
// A method without a scripted reply answers status 12. Each request is
// appended to the record file as one JSON line {"method": ..., "request": {...}}.
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/json_util.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "zolvaapi.grpc.pb.h"
#include "zolvaserver/common/ping.h"

namespace {

using nlohmann::json;
namespace pb = google::protobuf;

// Holds what the test asked for; the initial values apply when no script is given: xor pings and
// status 12 for the other methods.
struct Script {
  std::string ping = "xor";
  json replies = json::object();
};

// Makes one Call per incoming RPC and holds what the calls share: the script, the per-method
// counters and the record file. gRPC may run callbacks on several threads at once, so mutex_
// guards the counters and the file.
class Fake final : public grpc::CallbackGenericService {
 public:
  Fake(Script script, std::string record_path)
      : script_(std::move(script)), record_path_(std::move(record_path)) {}

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override;

  // The scripted step for the n-th call of a method, or null.
  json step_for(const std::string& method) {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = calls_[method]++;
    if (!script_.replies.contains(method)) return nullptr;
    const json& entry = script_.replies[method];
    if (!entry.is_array()) return entry;
    if (entry.empty()) return nullptr;
    // n starts at 0 and is capped at the last entry: with two entries, calls 1, 2 and 3 get
    // entries 0, 1 and 1.
    return entry[std::min<size_t>(size_t(n), entry.size() - 1)];
  }

  void record(const std::string& method, const std::string& request_json) {
    if (record_path_.empty()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // Opened and closed for one line under the lock, so lines of parallel calls do not mix and the
    // line is written out when record returns.
    std::ofstream out(record_path_, std::ios::app);
    json line;
    line["method"] = method;
    line["request"] = json::parse(request_json.empty() ? "{}" : request_json, nullptr, false);
    out << line.dump() << "\n";
  }

  const std::string& ping_mode() const { return script_.ping; }

 private:
  Script script_;
  std::string record_path_;
  std::mutex mutex_;
  std::map<std::string, int> calls_;
};

// Serves one RPC and owns itself. The constructor starts the read, OnReadDone runs handle, and the
// paths through handle lead to one finishing call, at once or later from a thread. gRPC calls
// OnDone after that, and the object deletes itself there; so nothing may touch the Call after
// finishing, while a delayed reply may rely on it until then.
class Call final : public grpc::ServerGenericBidiReactor {
 public:
  Call(Fake& fake, std::string path) : fake_(fake), path_(std::move(path)) { StartRead(&in_); }

  void OnReadDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status(grpc::StatusCode::INTERNAL, "fake: no request"));
      return;
    }
    handle();
  }
  void OnWriteDone(bool) override {}
  void OnDone() override { delete this; }

 private:
  void handle() {
    const std::string prefix = "/zvapi.ZolvaAPI/";
    if (path_.rfind(prefix, 0) != 0) {
      Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "fake: unknown service " + path_));
      return;
    }
    std::string method = path_.substr(prefix.size());
    const pb::ServiceDescriptor* service =
        pb::DescriptorPool::generated_pool()->FindServiceByName("zvapi.ZolvaAPI");
    const pb::MethodDescriptor* md = service ? service->FindMethodByName(method) : nullptr;
    if (!md) {
      Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "fake: unknown method " + method));
      return;
    }
    std::unique_ptr<pb::Message> request(factory().GetPrototype(md->input_type())->New());
    std::vector<grpc::Slice> slices;
    // The body can arrive in several slices, which are joined because the parser is given one
    // string.
    in_.Dump(&slices);
    std::string bytes;
    for (const auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
    request->ParseFromString(bytes);
    std::string request_json;
    pb::util::JsonPrintOptions options;
    // Fields keep their schema names and zero-valued primitives are printed too, so a test sees a
    // field that was sent as 0 or left unset.
    options.preserve_proto_field_names = true;
    options.always_print_primitive_fields = true;
    (void)pb::util::MessageToJsonString(*request, &request_json, options);
    // Recorded before the reply starts, so a client that has its answer can find its request in
    // the file. Pings and calls without a scripted reply are recorded too.
    fake_.record(method, request_json);

    std::unique_ptr<pb::Message> reply(factory().GetPrototype(md->output_type())->New());
    if (method == "Ping") {
      const std::string& mode = fake_.ping_mode();
      if (mode == "silent") {
        // Three seconds outlast the one-second ping deadline that bench_min_client sets, so such a
        // caller times out. The Finish is still needed, because without it OnDone would not run
        // and the Call would stay allocated.
        std::thread([this] {
          std::this_thread::sleep_for(std::chrono::seconds(3));
          Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "fake: silent"));
        }).detach();
        return;
      }
      const pb::FieldDescriptor* in_seed = md->input_type()->FindFieldByName("seed");
      const pb::FieldDescriptor* out_seed = md->output_type()->FindFieldByName("seed");
      uint32_t seed = request->GetReflection()->GetUInt32(*request, in_seed);
      reply->GetReflection()->SetUInt32(reply.get(), out_seed,
                                        mode == "echo" ? seed : zolva::PingReplySeed(seed));
      send(*reply, 0);
      return;
    }
    // Ping returned above, so a replies entry for Ping has no effect.
    json step = fake_.step_for(method);
    if (step.is_null()) {
      Finish(
          grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "fake: no scripted reply for " + method));
      return;
    }
    int delay = step.value("delay_ms", 0);
    // A status wins over a reply in the same step; without a code it is 2 (UNKNOWN).
    if (step.contains("status")) {
      grpc::Status status(grpc::StatusCode(step["status"].value("code", 2)),
                          step["status"].value("message", std::string()));
      later(delay, [this, status] { Finish(status); });
      return;
    }
    std::string reply_json = step.value("reply", json::object()).dump();
    auto parsed = pb::util::JsonStringToMessage(reply_json, reply.get());
    if (!parsed.ok()) {
      Finish(grpc::Status(grpc::StatusCode::INTERNAL,
                          "fake: bad scripted reply for " + method + ": " + parsed.ToString()));
      return;
    }
    send(*reply, delay);
  }

  void send(const pb::Message& reply, int delay_ms) {
    std::string bytes = reply.SerializeAsString();
    grpc::Slice slice(bytes);
    // The write goes on after send returns, so its buffer must be a member and not a local; reply
    // itself may go, as its bytes are copied.
    out_ = grpc::ByteBuffer(&slice, 1);
    later(delay_ms, [this] { StartWriteAndFinish(&out_, grpc::WriteOptions(), grpc::Status::OK); });
  }

  template <class F>
  void later(int delay_ms, F f) {
    if (delay_ms <= 0) {
      f();
      return;
    }
    // A detached thread waits, so the gRPC thread is free for other calls. f is copied into it,
    // since the caller's locals may be gone by then.
    std::thread([delay_ms, f] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      f();
    }).detach();
  }

  static pb::DynamicMessageFactory& factory() {
    // Static, because messages from a factory must not outlive it.
    static pb::DynamicMessageFactory f(pb::DescriptorPool::generated_pool());
    return f;
  }

  Fake& fake_;
  std::string path_;
  grpc::ByteBuffer in_, out_;
};

grpc::ServerGenericBidiReactor* Fake::CreateReactor(grpc::GenericCallbackServerContext* ctx) {
  return new Call(*this, ctx->method());
}

std::atomic<bool> stop_requested{false};
void on_signal(int) {
  // A signal handler may do little, so it sets the flag and main polls it.
  stop_requested = true;
}

int print_version() {
  const char* text = std::getenv("FAKE_ZOLVA_VERSION_TEXT");
  const char* status = std::getenv("FAKE_ZOLVA_VERSION_STATUS");
  std::fputs(text ? text : "Quorvantine 0.0.0-0.gfake.000\n", stdout);
  return status ? std::atoi(status) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  GOOGLE_PROTOBUF_VERIFY_VERSION;
  (void)zvapi::PingRequest::descriptor();  // the schema's descriptors are linked in
  std::string script_path, record_path, port_file;
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // A missing value reads as empty: a trailing --port gives 0, a free port.
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "-v") return print_version();
    if (a == "--script") {
      script_path = next();
    } else if (a == "--record") {
      record_path = next();
    } else if (a == "--port") {
      port = std::atoi(next().c_str());
    } else if (a == "--port-file") {
      port_file = next();
    } else {
      std::fprintf(stderr, "fake zolva_server: unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  Script script;
  if (!script_path.empty()) {
    std::ifstream in(script_path);
    // With exceptions off, a missing file and bad JSON both give a discarded value.
    json doc = json::parse(in, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
      std::fprintf(stderr, "fake zolva_server: bad script %s\n", script_path.c_str());
      return 2;
    }
    script.ping = doc.value("ping", "xor");
    script.replies = doc.value("replies", json::object());
  }
  Fake fake(std::move(script), record_path);
  grpc::ServerBuilder builder;
  int selected = 0;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials(),
                           &selected);
  builder.RegisterCallbackGenericService(&fake);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || selected == 0) {
    std::fprintf(stderr, "fake zolva_server: cannot listen on port %d\n", port);
    return 1;
  }
  if (!port_file.empty()) {
    std::string temp = port_file + ".tmp";
    // Written under another name and then renamed, so a test waiting for the port file does not
    // see it empty or half written. The unnamed stream closes at the end of its statement, before
    // the rename.
    std::ofstream(temp) << selected << "\n";
    std::rename(temp.c_str(), port_file.c_str());
  }
  signal(SIGTERM, on_signal);
  signal(SIGINT, on_signal);
  while (!stop_requested) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
  // Delayed replies may still sleep in their threads: end without tearing them down.
  std::fflush(nullptr);
  // _Exit runs no destructors and flushes no stdio buffers, hence the fflush before it.
  std::_Exit(0);
}
