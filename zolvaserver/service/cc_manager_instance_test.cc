// The process-wide consistency-check manager the service start makes.
#include <gtest/gtest.h>

#include <memory>

#include "simhost/machine/temp_machine.h"
#include "zolvaserver/base/process_cleaner.h"
#include "zolvaserver/raid/cc_manager.h"
#include "zolvaserver/raid/zolva_config.h"

namespace zolva {
namespace {

TEST(CCManagerInstance, LivesInTheProcessConfigurationUntilTheCleanerRuns) {
  simhost::TempMachine machine;
  ShutdownCleaner cleaner;
  // Set before GetInstance, since only the call that makes the manager registers reset_instance
  // for cleanup.
  process_cleaner = &cleaner;
  reset_zolva_config();
  // An instance left from earlier would be returned as it is, tied to its old configuration and
  // not registered with this cleaner.
  CCManager::reset_instance();

  std::shared_ptr<ZolvaConfig> config = load_zolva_config();
  ASSERT_NE(config, nullptr);
  std::shared_ptr<CCManager> m = CCManager::GetInstance(config, nullptr, nullptr);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(CCManager::GetInstance(config, nullptr, nullptr), m);
  // A new configuration has no policy: the manager's default is stored in it.
  EXPECT_EQ(config->conf().cc_conf().policy(), zvapi::CCP_STOP_ON_ERROR);
  // The manager was given a pointer to this configuration's own cc_conf, so the two ids can be
  // counted through config.
  m->set_excluded_dgs({3, 1});
  EXPECT_EQ(config->conf().cc_conf().excluded_dgs_size(), 2);

  // The weak pointer keeps nothing alive: with m released, it expires only if the cleaner's run
  // drops the static reference too.
  std::weak_ptr<CCManager> weak = m;
  m.reset();
  config.reset();
  cleaner.run();
  EXPECT_TRUE(weak.expired());
  // The cleaner is a local, so the global pointer must not outlive it.
  process_cleaner = nullptr;
  reset_zolva_config();
}

TEST(CCManagerInstance, WithoutAConfigurationThereIsNoneAndTheNextCallMakesIt) {
  simhost::TempMachine machine;
  ShutdownCleaner cleaner;
  process_cleaner = &cleaner;
  reset_zolva_config();
  CCManager::reset_instance();

  // The null return comes before instance is assigned, so the failure is not remembered and a
  // later call can succeed.
  EXPECT_EQ(CCManager::GetInstance(nullptr, nullptr, nullptr), nullptr);
  std::shared_ptr<ZolvaConfig> config = load_zolva_config();
  ASSERT_NE(config, nullptr);
  std::shared_ptr<CCManager> m = CCManager::GetInstance(config, nullptr, nullptr);
  ASSERT_NE(m, nullptr);
  // Once made, the instance is the answer whatever the arguments.
  EXPECT_EQ(CCManager::GetInstance(nullptr, nullptr, nullptr), m);

  m.reset();
  config.reset();
  cleaner.run();
  process_cleaner = nullptr;
  reset_zolva_config();
}

}  // namespace
}  // namespace zolva
