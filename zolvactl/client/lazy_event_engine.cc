#include "zolvactl/client/lazy_event_engine.h"

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>
#include <grpc/event_engine/event_engine.h>

#include <memory>
#include <utility>

namespace zolvactl::client {
namespace {

using grpc_event_engine::experimental::EndpointConfig;
using grpc_event_engine::experimental::EventEngine;
using grpc_event_engine::experimental::MemoryAllocator;
using grpc_event_engine::experimental::MemoryAllocatorFactory;

// Every call goes to the built-in engine, made at the first call that needs it by gRPC's own
// factory (this one is taken out first: it was wanted for the default engine alone, which this
// is). The built-in engine is held by a shared pointer, as gRPC holds its engines: it may hand
// itself out (shared_from_this).
class LazyEventEngine final : public EventEngine {
 public:
  bool IsWorkerThread() override {
    // No thread of an engine not yet made is one of its workers. (The built-in engine of 1.51
    // does not answer this and aborts: gRPC does not ask.)
    return made() ? engine().IsWorkerThread() : false;
  }
  absl::StatusOr<std::unique_ptr<Listener>> CreateListener(
      Listener::AcceptCallback on_accept, absl::AnyInvocable<void(absl::Status)> on_shutdown,
      const EndpointConfig& config,
      std::unique_ptr<MemoryAllocatorFactory> memory_allocator_factory) override {
    return engine().CreateListener(std::move(on_accept), std::move(on_shutdown), config,
                                   std::move(memory_allocator_factory));
  }
  ConnectionHandle Connect(OnConnectCallback on_connect, const ResolvedAddress& addr,
                           const EndpointConfig& args, MemoryAllocator memory_allocator,
                           Duration timeout) override {
    return engine().Connect(std::move(on_connect), addr, args, std::move(memory_allocator),
                            timeout);
  }
  bool CancelConnect(ConnectionHandle handle) override { return engine().CancelConnect(handle); }
  std::unique_ptr<DNSResolver> GetDNSResolver(
      const DNSResolver::ResolverOptions& options) override {
    return engine().GetDNSResolver(options);
  }
  void Run(Closure* closure) override { engine().Run(closure); }
  void Run(absl::AnyInvocable<void()> closure) override { engine().Run(std::move(closure)); }
  TaskHandle RunAfter(Duration when, Closure* closure) override {
    return engine().RunAfter(when, closure);
  }
  TaskHandle RunAfter(Duration when, absl::AnyInvocable<void()> closure) override {
    return engine().RunAfter(when, std::move(closure));
  }
  bool Cancel(TaskHandle handle) override { return engine().Cancel(handle); }

 private:
  bool made() {
    absl::MutexLock lock(&mutex_);
    return engine_ != nullptr;
  }
  // Made once, never replaced: the reference stays good for this engine's life.
  EventEngine& engine() {
    absl::MutexLock lock(&mutex_);
    if (!engine_) {
      grpc_event_engine::experimental::EventEngineFactoryReset();
      engine_ = grpc_event_engine::experimental::CreateEventEngine();
    }
    return *engine_;
  }

  absl::Mutex mutex_;
  std::shared_ptr<EventEngine> engine_ ABSL_GUARDED_BY(mutex_);
};

}  // namespace

void InstallLazyEventEngine() {
  grpc_event_engine::experimental::SetEventEngineFactory(
      [] { return std::make_unique<LazyEventEngine>(); });
}

}  // namespace zolvactl::client
