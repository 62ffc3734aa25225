#pragma once

#include <initializer_list>
#include <memory>
#include <set>

#include "zolvaserver/base/mutex.h"
#include "zolvaserver/notify/resource_update_listener.h"

namespace zolva {

// The one place where the RAID core and the management service report that kinds of
// managed resources changed; it hands each report at once to every registered listener
// (one per open ListenResourceChange stream). Reports reaching no listener are dropped.
//
// Lock order: the notifier's mutex is taken before a listener's; reporters may hold the
// service-wide or GPU-thread mutex when they call Notify.
class ResourceUpdateNotifier {
 public:
  ResourceUpdateNotifier() = default;
  // Clears `active` and drops every listener still registered.
  ~ResourceUpdateNotifier();

  ResourceUpdateNotifier(const ResourceUpdateNotifier&) = delete;
  ResourceUpdateNotifier& operator=(const ResourceUpdateNotifier&) = delete;

  // The process-wide notifier, created on the first call; the first call also appends to
  // the process ShutdownCleaner an action that drops the process-wide reference (the
  // notifier lives on while other holders keep it).
  static std::shared_ptr<ResourceUpdateNotifier> GetInstance();

  // Registers `listener` (at most once); nothing when the notifier is no longer active.
  void AddListener(ResourceUpdateListener* listener);
  // Unregisters `listener`; used by a listener's destructor.
  void RemoveListener(ResourceUpdateListener* listener);

  // Reports `types` to every registered listener, in the order of the listener set.
  void Notify(ResourceTypes types);
  void Notify(std::initializer_list<int32_t> types) {
    Notify(ResourceTypes(types.begin(), types.size()));
  }
  // Reports every kind of resource (PD, DG, VD, CC).
  void NotifyAllKinds();

  // Listeners registered now (tests and diagnostics).
  size_t listener_count();

 private:
  Mutex mutex_;
  std::set<ResourceUpdateListener*> listeners_ ABSL_GUARDED_BY(mutex_);
  bool active_ ABSL_GUARDED_BY(mutex_) = true;
};

}  // namespace zolva
