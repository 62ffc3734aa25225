#include "zolvaserver/notify/resource_update_reactor.h"

#include <stdexcept>

namespace zolva {

ResourceUpdateReactor::ResourceUpdateReactor(Writer* writer,
                                             std::shared_ptr<ResourceUpdateNotifier> notifier)
    : writer_(writer), notifier_(std::move(notifier)) {
  if (notifier_) notifier_->AddListener(this);
}

ResourceUpdateReactor::~ResourceUpdateReactor() {
  // The notifier's mutex is always taken before ours, never while ours is held.
  if (notifier_) notifier_->RemoveListener(this);
  std::shared_ptr<ResourceUpdateNotifier> dropped;
  {
    MutexLock lock(mutex_);
    dropped = std::move(notifier_);
  }
  // `dropped` may be the last reference: the notifier is destroyed here, outside our lock.
}

void ResourceUpdateReactor::OnUpdate(ResourceTypes types) {
  MutexLock lock(mutex_);
  pending_.insert(types.begin(), types.end());
}

bool ResourceUpdateReactor::WritePending() {
  std::set<int32_t> moved;
  {
    MutexLock lock(mutex_);
    if (pending_.empty()) return true;
    moved.swap(pending_);
  }
  zvapiv2::ResourceChangeInfo notice;
  for (int32_t value : moved) {
    if (!zvapiv2::ResourceType_IsValid(value)) throw std::invalid_argument("Unknown ResourceType.");
    notice.add_types(static_cast<zvapiv2::ResourceType>(value));
  }
  return writer_->Write(notice, grpc::WriteOptions());
}

}  // namespace zolva
