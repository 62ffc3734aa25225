#pragma once

#include "zolvaapiv2.pb.h"

namespace zolva {

// Where ManagedResources takes its snapshot from: the management service, which fills the
// reply while holding its service-wide mutex (collect_managed_resources).
class ManagedResourcesSource {
 public:
  virtual ~ManagedResourcesSource() = default;
  // Fills the empty `reply`; may throw (the call then ends with status 2).
  virtual void collect_managed_resources(zvapiv2::ManagedResourcesInfo* reply) = 0;
};

}  // namespace zolva
