#pragma once

// The version-2 management API: the ListenResourceChange stream and the ManagedResources
// snapshot, served beside ZolvaService on the same API server.

#include <chrono>
#include <memory>

#include "zolvaapiv2.grpc.pb.h"
#include "zolvaserver/base/mutex.h"
#include "zolvaserver/notify/managed_resources_source.h"
#include "zolvaserver/notify/resource_update_notifier.h"

namespace zolva {

class ZolvaAPIV2Service final : public zvapiv2::ZolvaAPIV2::Service {
 public:
  // `source` is the management service; null answers ManagedResources UNIMPLEMENTED.
  ZolvaAPIV2Service(std::shared_ptr<ResourceUpdateNotifier> notifier,
                    std::shared_ptr<ManagedResourcesSource> source);
  ~ZolvaAPIV2Service() override;

  // Sends the types reported since the last notice, at most once a second, until the call
  // is cancelled, a write fails or the server stops; ends with status 1 (cancelled) and an
  // empty message. Occupies one server thread for the life of the stream.
  grpc::Status ListenResourceChange(
      grpc::ServerContext* context, const zvapi::Void* request,
      grpc::ServerWriter<zvapiv2::ResourceChangeInfo>* writer) override;

  // One snapshot from the source; always OK.
  grpc::Status ManagedResources(grpc::ServerContext* context, const zvapi::Void* request,
                                zvapiv2::ManagedResourcesInfo* reply) override;

  // Ends every open stream within a moment and refuses new ones: call before the API
  // server's shutdown, so that open streams cannot hold it up.
  void Stop();

  // The poll interval of a stream (tests shorten it).
  void set_poll_interval(std::chrono::milliseconds interval);

 private:
  // Sleeps until `deadline` or Stop(); true when stopped.
  bool sleep_until(std::chrono::steady_clock::time_point deadline);

  std::shared_ptr<ResourceUpdateNotifier> notifier_;
  std::shared_ptr<ManagedResourcesSource> source_;
  Mutex mutex_;  // leaf lock
  CondVar stopped_;
  bool stopping_ ABSL_GUARDED_BY(mutex_) = false;
  std::chrono::milliseconds interval_ ABSL_GUARDED_BY(mutex_){1000};
};

}  // namespace zolva
