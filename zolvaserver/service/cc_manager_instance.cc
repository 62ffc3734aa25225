// The process-wide CCManager, made by the service start with the handles it has (the RAID core
// is given the manager and never fetches it).
#include <spdlog/spdlog.h>

#include <mutex>
#include <utility>

#include "zolvaserver/base/process_cleaner.h"
#include "zolvaserver/raid/cc_manager.h"
#include "zolvaserver/raid/zolva_config.h"

namespace zolva {

namespace {
std::shared_ptr<CCManager> instance;  // guarded by single_instance_lock()
}

std::shared_ptr<CCManager> CCManager::GetInstance(std::shared_ptr<ZolvaConfig> config,
                                                  std::shared_ptr<ResourceUpdateNotifier> notifier,
                                                  std::shared_ptr<ZolvaEventDB> events) {
  std::lock_guard<std::recursive_mutex> lock(single_instance_lock());
  if (instance) return instance;
  if (!config) {
    spdlog::error("CCManager: no configuration to keep the consistency checks in");
    return nullptr;
  }
  // mutable_cc_conf creates the part empty when the configuration has none.
  zvapi::CCConfig* cc_conf = config->conf().mutable_cc_conf();
  instance = std::make_shared<CCManager>(cc_conf, std::move(notifier), std::move(events), config);
  add_to_process_cleaner(&CCManager::reset_instance);
  return instance;
}

void CCManager::reset_instance() {
  std::shared_ptr<CCManager> dropped;
  {
    std::lock_guard<std::recursive_mutex> lock(single_instance_lock());
    dropped.swap(instance);
  }
}

}  // namespace zolva
