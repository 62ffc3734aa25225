/*
 * Runs the md and NVMe lookups against a fake machine. A test builds an MDTestTree, which
 * redirects ZOLVA_ROOT and PATH to a temporary folder, records arrays and namespaces in it, and
 * then asks for ordinary /dev paths, UUIDs or NQNs. The tree has to stay alive while a lookup
 * runs, since its destructor restores the environment and deletes the folder. The drive and group
 * state tests share Group, which adds a matching drive group message to such a tree.
 */
#include "zolvactl/mdutil/md_info.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zolvactl/mdutil/testing/md_test_tree.h"

namespace zolvactl::mdutil {
namespace {

using ::testing::ElementsAre;
using testing::MDTestTree;
using ::testing::Pair;

// The partition part goes only from NVMe names, with or without a folder in front. The digits of
// nvme10n1 belong to the drive and stay, and so does the 1 of sda1.
TEST(TrimPartitionSuffix, NvmeNamesOnly) {
  EXPECT_EQ(trimPartitionSuffix("/dev/nvme0n1p2"), "/dev/nvme0n1");
  EXPECT_EQ(trimPartitionSuffix("nvme0n1p2"), "nvme0n1");
  EXPECT_EQ(trimPartitionSuffix("/dev/nvme10n1"), "/dev/nvme10n1");
  EXPECT_EQ(trimPartitionSuffix("/dev/sda1"), "/dev/sda1");
}

TEST(ParseKeyValuePair, LinesWithEquals) {
  // The first "=" splits a line, so B keeps "x=y". A line without "=" is skipped, and the later
  // A=2 replaces A=1.
  EXPECT_THAT(parseKeyValuePair("A=1\nnoise\nB=x=y\nA=2\n"),
              ElementsAre(Pair("A", "2"), Pair("B", "x=y")));
}

TEST(GetMDInfo, RebuildingArray) {
  MDTestTree tree;
  // Slot 1 has a recovery_start of 2048 instead of the default "none", which is what turns its
  // in_sync into "rebuild" below.
  tree.add_array("md127", "aa:bb", "raid1",
                 {{0, "nvme0n1p1", "in_sync"}, {1, "nvme1n1p1", "in_sync", "2048"}}, "clean", "1",
                 "1024 / 4096", "8192");
  MDResult r = GetMDInfo("/dev/md127");
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.md.Level, "raid1");
  EXPECT_EQ(r.md.NrDevices, 2);
  EXPECT_EQ(r.md.UUID, "aa:bb");
  EXPECT_EQ(r.md.Name, "host:md127");
  EXPECT_EQ(r.md.Metadata, "1.2");
  // Devices maps slots to the member partitions, while DeviceState is keyed by the whole drive,
  // after the partition suffix is cut.
  EXPECT_THAT(r.md.Devices, ElementsAre(Pair(0u, "/dev/nvme0n1p1"), Pair(1u, "/dev/nvme1n1p1")));
  // A member whose recovery_start reads a sector rebuilds, whatever its state says.
  EXPECT_THAT(r.md.DeviceState,
              ElementsAre(Pair("/dev/nvme0n1", "in_sync"), Pair("/dev/nvme1n1", "rebuild")));
  EXPECT_EQ(r.md.State, "REBUILD");
  EXPECT_EQ(r.md.SyncPos, 1024u);
  // 1024 of 4096 sectors are done, which is 25 percent.
  EXPECT_DOUBLE_EQ(r.md.SyncStatus, 25.0);
  // The size file counts sectors of 512 bytes, so 8192 stands for 4194304 bytes.
  EXPECT_EQ(r.md.Capacity, 8192u * 512);
}

TEST(GetMDInfo, ArrayStates) {
  // The rows show the precedence: "inactive" gives OFFLINE even with degraded at 1, and a degraded
  // array is DEGRADED only while sync_completed reads "none".
  struct Case {
    const char *array_state, *degraded, *sync, *state;
  } cases[] = {
      {"inactive", "1", "none", "OFFLINE"},  {"clean", "0", "none", "OPTIMAL"},
      {"active", "1", "none", "DEGRADED"},   {"active", "1", "delayed", "REBUILD (pending)"},
      {"active", "1", "garbage", "REBUILD"},  // no "/": no progress
  };
  for (const auto& c : cases) {
    // A fresh tree per row keeps the files of the previous md1 out of the next case.
    MDTestTree tree;
    tree.add_array("md1", "u1", "raid5", {{0, "nvme0n1", "in_sync"}}, c.array_state, c.degraded,
                   c.sync, "16");
    MDResult r = GetMDInfo("/dev/md1");
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.md.State, c.state) << c.array_state << " " << c.degraded << " " << c.sync;
    EXPECT_EQ(r.md.SyncStatus, 0.0);
  }
}

TEST(GetMDInfo, Failures) {
  // The steps build on one another: md9 has no recorded answer, md8 first gets an answer without a
  // size, and the size written later lets the same lookup succeed.
  MDTestTree tree;
  EXPECT_EQ(GetMDInfo("/dev/md9").err.message(), "failed to get MD info");  // mdadm fails
  tree.write("mdadm/md8", "MD_DEVICES=1\n");
  EXPECT_EQ(GetMDInfo("/dev/md8").err.message(), "failed to get MD size");
  EXPECT_EQ(GetMDInfoByUUID("nope").err.message(), "failed to get MD id");
  // An unreadable slot link, or one without "-", gives an empty member.
  tree.write("sys/devices/virtual/block/md8/size", "2\n");
  tree.link("sys/devices/virtual/block/md8/md/rd0", "weird");
  MDResult r = GetMDInfo("/dev/md8");
  ASSERT_FALSE(r.err);
  // MD_DEVICES=1 gives one slot. Its unresolved member keeps its place in Devices but adds nothing
  // to DeviceState.
  EXPECT_THAT(r.md.Devices, ElementsAre(Pair(0u, "")));
  EXPECT_TRUE(r.md.DeviceState.empty());
}

TEST(GetNvmeDevicePath, FirstNamespaceWithTheNqn) {
  MDTestTree tree;
  tree.add_nvme("nvme1n1", "nqn.b");
  // nvme0n2 is created before nvme0n1 with the same NQN, so the expected nvme0n1 shows that
  // creation order does not decide.
  tree.add_nvme("nvme0n2", "nqn.a");
  tree.add_nvme("nvme0n1", "nqn.a");
  tree.add_nvme("nvme0c0n1", "nqn.c");  // a controller path, not a namespace
  // This entry has a subsysnqn file too, but its name is not that of an NVMe namespace, so nqn.x
  // must stay unfound.
  tree.write("sys/block/sda/device/subsysnqn", "nqn.x\n");
  EXPECT_EQ(GetNvmeDevicePath("nqn.a").path, "/dev/nvme0n1");
  EXPECT_EQ(GetNvmeDevicePath("nqn.b").path, "/dev/nvme1n1");
  EXPECT_TRUE(GetNvmeDevicePath("nqn.c").err);
  EXPECT_EQ(GetNvmeDevicePath("nqn.x").err.message(), "subnqn nqn.x not found");
}

// A drive group of three drives on two arrays.
struct Group {
  MDTestTree tree;
  zvapi::MDDriveGroup dg;
  // s0, s1 and s2 are the state words of the three drives in md1; in md2 they are in_sync
  // throughout. An empty s0 or s1 still records a member with a blank state, whereas an empty s2
  // leaves the third drive out of md1.
  Group(const std::string& s0, const std::string& s1, const std::string& s2) {
    tree.add_nvme("nvme0n1", "nqn.0");
    tree.add_nvme("nvme1n1", "nqn.1");
    tree.add_nvme("nvme2n1", "nqn.2");
    std::vector<MDTestTree::Member> a{{0, "nvme0n1p1", s0}, {1, "nvme1n1p1", s1}};
    if (!s2.empty()) a.push_back({2, "nvme2n1p1", s2});
    tree.add_array("md1", "u1", "raid5", a, "active", "0", "none", "16");
    tree.add_array(
        "md2", "u2", "raid5",
        {{0, "nvme0n1p2", "in_sync"}, {1, "nvme1n1p2", "in_sync"}, {2, "nvme2n1p2", "in_sync"}},
        "active", "0", "none", "16");
    // The first NQN is stored with blanks around it, and the group state must still find its
    // drive.
    dg.set_id(4);
    (*dg.mutable_pds())[32] = " nqn.0\n";
    (*dg.mutable_pds())[33] = "nqn.1";
    (*dg.mutable_pds())[34] = "nqn.2";
    (*dg.mutable_vds())[0].set_md_uuid("u1");
    (*dg.mutable_vds())[1].set_md_uuid("u2");
  }
};

TEST(GetPDState, StateWords) {
  struct Case {
    const char* word;
    const char* state;
  } cases[] = {{"in_sync", "ONLINE"}, {"writemostly", "ONLINE"}, {"spare", "HOTSPARE"},
               {"faulty", "FAILED"},  {"blocked", "FAILED"},     {"", "MISSING"},
               {"odd", "UNKNOWN"}};
  for (const auto& c : cases) {
    // The word applies to md1 alone. md2 reports the same drive as in_sync, so a result such as
    // FAILED shows that one healthy array does not hide trouble in another.
    Group g(c.word, "in_sync", "in_sync");
    EXPECT_EQ(GetPDState(g.dg, "nqn.0"), c.state) << c.word;
  }
  Group g("in_sync", "in_sync", "");  // nvme2 is in md2 only
  EXPECT_EQ(GetPDState(g.dg, "nqn.2"), "OFFLINE");
  EXPECT_EQ(GetPDState(g.dg, "nqn.9"), "MISSING");  // no such namespace
  (*g.dg.mutable_vds())[2].set_md_uuid("gone");
  EXPECT_EQ(GetPDState(g.dg, "nqn.1"), "MISSING");  // an array that cannot be found
}

TEST(GetDGState, FromTheMembers) {
  EXPECT_EQ(GetDGState(Group("in_sync", "in_sync", "in_sync").dg), "OPTIMAL");
  EXPECT_EQ(GetDGState(Group("in_sync", "", "").dg), "DEGRADED");  // ONLINE, MISSING, OFFLINE
  // With no drive ONLINE the group is OFFLINE; one ONLINE drive was enough for DEGRADED above.
  EXPECT_EQ(GetDGState(Group("", "", "").dg), "OFFLINE");
  Group rebuilding("faulty", "in_sync", "in_sync");
  // Replaces the "none" written by add_array, so nvme1 rebuilds while nvme0 is faulty, and the
  // rebuild outranks the failure.
  rebuilding.tree.write("sys/devices/virtual/block/md1/md/dev-nvme1n1p1/recovery_start", "8\n");
  EXPECT_EQ(GetDGState(rebuilding.dg), "REBUILD");
  zvapi::MDDriveGroup empty;
  EXPECT_EQ(GetDGState(empty), "OPTIMAL");
}

}  // namespace
}  // namespace zolvactl::mdutil
