/*
 * Runs load, save and delete on files below an MDTestTree, which each test creates before its
 * first call. Most tests save two_groups() and work out from it which ids must remain. One test
 * races two deletes to show that the lock covers the read as well as the write.
 */
#include "zolvactl/mdutil/md_config.h"

#include <gmock/gmock.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "zolvactl/mdutil/testing/md_test_tree.h"

namespace zolvactl::mdutil {
namespace {

using testing::MDTestTree;
using ::testing::UnorderedElementsAre;

// Group 4 lists drives 32 and 33, group 5 lists only 34. Drive 35 carries dg_id 5 but is in
// neither list, which lets a test tell removal by list from removal by dg_id.
zvapi::MDConfig two_groups() {
  zvapi::MDConfig config;
  for (uint32_t pd : {32u, 33u, 34u, 35u}) {
    auto& drive = (*config.mutable_pd_map())[pd];
    drive.set_id(int32_t(pd));
    drive.set_guid("nqn.drive" + std::to_string(pd));
    drive.set_dg_id(pd < 34 ? 4 : 5);
  }
  auto& g4 = (*config.mutable_dg_map())[4];
  g4.set_id(4);
  g4.set_mode("raid1");
  (*g4.mutable_pds())[32] = "nqn.drive32";
  (*g4.mutable_pds())[33] = "nqn.drive33";
  (*g4.mutable_vds())[0].set_md_uuid("u4");
  auto& g5 = (*config.mutable_dg_map())[5];
  g5.set_id(5);
  (*g5.mutable_pds())[34] = "nqn.drive34";
  return config;
}

// Map iteration order is unspecified, so compare the result without regard to order.
std::vector<uint32_t> keys(const auto& map) {
  std::vector<uint32_t> out;
  for (const auto& [k, v] : map) out.push_back(uint32_t(k));
  return out;
}

TEST(MDConfig, MissingOrEmptyFileIsEmpty) {
  MDTestTree tree;
  auto missing = LoadMDConfig();
  EXPECT_FALSE(missing.err);
  EXPECT_EQ(missing.config.dg_map_size(), 0);
  // The missing file loads as an empty configuration, so the call gets as far as the id lookup and
  // gives 5, not the load failure's 9.
  EXPECT_EQ(DeleteDG(4).code(), 5u);
  EXPECT_EQ(DeleteDG(4).message(), "DG4 not found");
  // Zero bytes are a valid encoding of a message with no fields set.
  tree.write("etc/zolva/zolva_md.conf", "");
  EXPECT_FALSE(LoadMDConfig().err);
}

TEST(MDConfig, UndecodableFile) {
  MDTestTree tree;
  tree.write("etc/zolva/zolva_md.conf", "\xff\xff\xff garbage");
  EXPECT_TRUE(LoadMDConfig().err);
  Error err = DeleteDG(4);
  EXPECT_EQ(err.code(), 9u);
  EXPECT_EQ(err.message(), "Failed to load MD config");
}

TEST(MDConfig, SaveWritesAWholeFileByRename) {
  MDTestTree tree;
  ASSERT_FALSE(SaveMDConfig(two_groups()));
  std::string path = tree.root() + "/etc/zolva/zolva_md.conf";
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The temporary name is gone after the rename, while the lock file stays, because releasing the
  // lock does not delete it.
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  EXPECT_TRUE(std::filesystem::exists(tree.root() + "/var/lock/zolva_md.lock"));
  auto loaded = LoadMDConfig();
  ASSERT_FALSE(loaded.err);
  // Compares fields rather than bytes, since the encoded order of map entries is not fixed.
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(loaded.config, two_groups()));
}

TEST(MDConfig, DeleteRemovesTheGroupAndTheDrivesItNames) {
  MDTestTree tree;
  ASSERT_FALSE(SaveMDConfig(two_groups()));
  ASSERT_FALSE(DeleteDG(4));
  auto loaded = LoadMDConfig();
  ASSERT_FALSE(loaded.err);
  EXPECT_THAT(keys(loaded.config.dg_map()), UnorderedElementsAre(5u));
  // 35 names group 5 but 4's pds did not list it; 34 belongs to group 5.
  EXPECT_THAT(keys(loaded.config.pd_map()), UnorderedElementsAre(34u, 35u));
  EXPECT_EQ(loaded.config.pd_map().at(35).guid(), "nqn.drive35");
  // The second delete stops at the lookup, before any save, so the stored configuration must be
  // equal to the earlier one.
  EXPECT_EQ(DeleteDG(4).message(), "DG4 not found");
  auto unchanged = LoadMDConfig();
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(unchanged.config, loaded.config));
}

TEST(MDConfig, ConcurrentDeletesBothLand) {
  MDTestTree tree;
  ASSERT_FALSE(SaveMDConfig(two_groups()));
  // Each delete reads, changes and writes the file; under the lock neither
  // write loses the other's change.
  for (int round = 0; round < 20; ++round) {
    // The previous round removed both groups, so each round has to put them back.
    ASSERT_FALSE(SaveMDConfig(two_groups()));
    Error a, b;
    // Each call opens the lock file itself, and flock belongs to the open file description, so it
    // also keeps threads of one process apart.
    std::thread t1([&] { a = DeleteDG(4); });
    std::thread t2([&] { b = DeleteDG(5); });
    t1.join();
    t2.join();
    ASSERT_FALSE(a) << a.message();
    ASSERT_FALSE(b) << b.message();
    // A lost change would leave one of the two groups behind.
    EXPECT_EQ(LoadMDConfig().config.dg_map_size(), 0) << round;
  }
}

TEST(MDConfig, UnwritableFolderIsAnError) {
  MDTestTree tree;
  // A plain file in the folder's place makes the save fail even for root, whom permission bits
  // would not stop.
  tree.write("etc/zolva", "a file where the folder should be");
  EXPECT_TRUE(SaveMDConfig(two_groups()));
}

}  // namespace
}  // namespace zolvactl::mdutil
