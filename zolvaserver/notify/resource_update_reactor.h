#pragma once

#include <grpcpp/support/sync_stream.h>

#include <memory>
#include <set>

#include "zolvaapiv2.pb.h"
#include "zolvaserver/base/mutex.h"
#include "zolvaserver/notify/resource_update_notifier.h"

namespace zolva {

// The listener of one ListenResourceChange stream: gathers the reported types between
// two writes and sends them as one ResourceChangeInfo. Lives exactly as long as its call.
class ResourceUpdateReactor final : public ResourceUpdateListener {
 public:
  using Writer = grpc::ServerWriterInterface<zvapiv2::ResourceChangeInfo>;

  // Registers itself with `notifier`. `writer` is not owned and outlives the reactor.
  ResourceUpdateReactor(Writer* writer, std::shared_ptr<ResourceUpdateNotifier> notifier);
  // Unregisters first (so no report reaches it afterwards), then drops its notifier
  // reference; types still pending are lost with the stream.
  ~ResourceUpdateReactor();

  ResourceUpdateReactor(const ResourceUpdateReactor&) = delete;
  ResourceUpdateReactor& operator=(const ResourceUpdateReactor&) = delete;

  // Merges `types` into the pending set (each type at most once).
  void OnUpdate(ResourceTypes types) override;

  // Writes the pending types, ascending and each once, as one notice and empties the set;
  // writes nothing and returns true when nothing is pending. False when the write fails.
  // Throws std::invalid_argument("Unknown ResourceType.") for a value ResourceType does not
  // declare, writing nothing. Runs on the stream's own thread; the write holds no lock.
  bool WritePending();

 private:
  Writer* writer_;
  Mutex mutex_;
  std::shared_ptr<ResourceUpdateNotifier> notifier_ ABSL_GUARDED_BY(mutex_);
  std::set<int32_t> pending_ ABSL_GUARDED_BY(mutex_);
};

}  // namespace zolva
