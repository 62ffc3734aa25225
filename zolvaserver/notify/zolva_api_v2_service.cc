/*
 * Runs each change stream as a polling loop on its handler's thread: a reactor on the stack
 * gathers reports while the handler sleeps, and each wake-up writes what has gathered. Stop() sets
 * a flag and wakes the sleepers; nothing clears the flag, so later streams end at once. Both calls
 * check the caller before doing anything else.
 */
#include "zolvaserver/notify/zolva_api_v2_service.h"

#include <spdlog/spdlog.h>

#include "zolvaserver/base/api_caller_check.h"
#include "zolvaserver/notify/resource_update_reactor.h"

namespace zolva {

ZolvaAPIV2Service::ZolvaAPIV2Service(std::shared_ptr<ResourceUpdateNotifier> notifier,
                                     std::shared_ptr<ManagedResourcesSource> source)
    : notifier_(std::move(notifier)), source_(std::move(source)) {}

ZolvaAPIV2Service::~ZolvaAPIV2Service() = default;

void ZolvaAPIV2Service::Stop() {
  MutexLock lock(mutex_);
  stopping_ = true;
  // The flag changes under the mutex that sleepers hold while testing it, so a wake-up cannot fall
  // between their test and their wait.
  stopped_.notify_all();
}

void ZolvaAPIV2Service::set_poll_interval(std::chrono::milliseconds interval) {
  MutexLock lock(mutex_);
  interval_ = interval;
}

bool ZolvaAPIV2Service::sleep_until(std::chrono::steady_clock::time_point deadline) {
  MutexLock lock(mutex_);
  // Resumed after a spurious wake-up; reports do not wake it.
  while (!stopping_) {
    if (!stopped_.wait_until(mutex_, deadline)) return stopping_;
  }
  return true;
}

grpc::Status ZolvaAPIV2Service::ListenResourceChange(
    grpc::ServerContext* context, const zvapi::Void* /*request*/,
    grpc::ServerWriter<zvapiv2::ResourceChangeInfo>* writer) {
  if (grpc::Status denied = check_api_caller(context, __func__); !denied.ok()) return denied;
  spdlog::debug("OnListenResourceChange enter");
  {
    ResourceUpdateReactor reactor(writer, notifier_);
    std::chrono::milliseconds interval;
    bool stopping;
    {
      // Read once per stream: a later set_poll_interval affects only streams opened after it.
      MutexLock lock(mutex_);
      interval = interval_;
      stopping = stopping_;
    }
    if (!stopping && !context->IsCancelled()) {
      while (reactor.WritePending()) {
        if (sleep_until(std::chrono::steady_clock::now() + interval)) break;
        // Tested only between sleeps, so a cancelled stream can stay registered for up to one
        // interval.
        if (context->IsCancelled()) break;
      }
    }
    spdlog::debug("OnListenResourceChange leave");
  }  // the reactor unregisters here, after the leave line
  return grpc::Status(grpc::StatusCode::CANCELLED, "");
}

grpc::Status ZolvaAPIV2Service::ManagedResources(grpc::ServerContext* context,
                                                 const zvapi::Void* /*request*/,
                                                 zvapiv2::ManagedResourcesInfo* reply) {
  if (grpc::Status denied = check_api_caller(context, __func__); !denied.ok()) return denied;
  if (!source_) return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "");
  // An exception from the source is not caught here; gRPC answers the call with UNKNOWN.
  source_->collect_managed_resources(reply);
  return grpc::Status::OK;
}

}  // namespace zolva
