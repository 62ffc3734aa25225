#include "zolvaserver/notify/resource_update_notifier.h"

#include <spdlog/spdlog.h>

#include "zolvaapiv2.pb.h"
#include "zolvaserver/base/process_cleaner.h"

namespace zolva {

namespace {

// The process-wide reference. Written by the first GetInstance and by the end-of-process
// undo action, read by later calls from any thread: guarded by its own leaf mutex.
Mutex instance_mutex;
std::shared_ptr<ResourceUpdateNotifier> instance ABSL_GUARDED_BY(instance_mutex);

}  // namespace

std::shared_ptr<ResourceUpdateNotifier> ResourceUpdateNotifier::GetInstance() {
  std::shared_ptr<ResourceUpdateNotifier> result;
  {
    MutexLock lock(instance_mutex);
    if (instance) return instance;
    instance = std::make_shared<ResourceUpdateNotifier>();
    result = instance;
  }
  // Outside instance_mutex: the cleaner holds its own mutex while its actions run, and
  // this action takes instance_mutex.
  add_to_process_cleaner([] {
    MutexLock lock(instance_mutex);
    instance.reset();
  });
  return result;
}

ResourceUpdateNotifier::~ResourceUpdateNotifier() {
  MutexLock lock(mutex_);
  active_ = false;
  for (size_t i = 0; i < listeners_.size(); ++i)
    spdlog::debug("[ResourceUpdateNotifier] Listener removed.");
  listeners_.clear();
}

void ResourceUpdateNotifier::AddListener(ResourceUpdateListener* listener) {
  MutexLock lock(mutex_);
  if (!active_) return;
  listeners_.insert(listener);
  spdlog::debug("[ResourceUpdateNotifier] Listener added.");
}

void ResourceUpdateNotifier::RemoveListener(ResourceUpdateListener* listener) {
  MutexLock lock(mutex_);
  if (!active_) return;
  listeners_.erase(listener);
  spdlog::debug("[ResourceUpdateNotifier] Listener removed.");
}

void ResourceUpdateNotifier::Notify(ResourceTypes types) {
  MutexLock lock(mutex_);
  if (!active_) return;
  for (ResourceUpdateListener* listener : listeners_) listener->OnUpdate(types);
}

void ResourceUpdateNotifier::NotifyAllKinds() {
  Notify({zvapiv2::ZOLVA_PD, zvapiv2::ZOLVA_DG, zvapiv2::ZOLVA_VD, zvapiv2::ZOLVA_CC});
}

size_t ResourceUpdateNotifier::listener_count() {
  MutexLock lock(mutex_);
  return listeners_.size();
}

}  // namespace zolva
