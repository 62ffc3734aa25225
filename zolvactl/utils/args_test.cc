/*
 * Checks the argument helpers: prefix validation, range expansion, argument counts, candidate
 * filtering and the GUID test. The prefix and count checks answer with a message that is empty on
 * success, while ExpandRangeArg returns ids together with an err, so the cases compare exact texts
 * or id lists in order.
 */
#include "zolvactl/utils/args.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zolvactl::common {
namespace {

using ::testing::ElementsAre;

TEST(CheckValidPrefix, FirstOffenderNamed) {
  std::vector<std::string> prefixes{"/dev/nvme", "nqn."};
  EXPECT_EQ(CheckValidPrefix(prefixes, {"/dev/nvme0", "nqn.x"}), "");
  // Both "eui.1" and "bad" lack a listed prefix, but the message names just the first of them in
  // argument order.
  EXPECT_EQ(CheckValidPrefix(prefixes, {"nqn.x", "eui.1", "bad"}),
            "Invalid prefix: eui.1 (Expects: [/dev/nvme nqn.])");
}

TEST(ExpandRangeArg, RangedPrefixes) {
  EXPECT_THAT(ExpandRangeArg({"/dev/nvme"}, "/dev/nvme0-2", 0, 127).ids,
              ElementsAre("/dev/nvme0", "/dev/nvme1", "/dev/nvme2"));
  EXPECT_THAT(ExpandRangeArg({"/dev/nvme"}, "/dev/nvme3,1", 0, 127).ids,
              ElementsAre("/dev/nvme3", "/dev/nvme1"));
  // This text does not start with the given prefix, so it comes back whole and its "-01" is not
  // expanded as a range.
  EXPECT_THAT(ExpandRangeArg({"/dev/nvme"}, "nqn.2023-01.x:y", 0, 127).ids,
              ElementsAre("nqn.2023-01.x:y"));
  EXPECT_THAT(ExpandRangeArg({"/dev/nvme"}, "/dev/nvme0n1", 0, 127).ids,
              ElementsAre("/dev/nvme0n1"));
  // The message quotes only "0-200", the part after the prefix. A single id such as 200 gets the
  // "Out of range" wording instead.
  EXPECT_EQ(ExpandRangeArg({"/dev/nvme"}, "/dev/nvme0-200", 0, 127).err.message(),
            "Invalid ID range: Min=0, Max=127, Input=0-200");
  EXPECT_EQ(ExpandRangeArg({"/dev/nvme"}, "/dev/nvme200", 0, 127).err.message(),
            "Out of range: Min=0, Max=127, Input=200");
}

TEST(ArgCounts, Messages) {
  EXPECT_EQ(MinArgs({"a"}, 1), "");
  EXPECT_EQ(MinArgs({}, 2), "Requires at least 2 argument(s)");
  EXPECT_EQ(ExactArgs({"a", "b"}, 2), "");
  EXPECT_EQ(ExactArgs({"a", "b", "c"}, 2), "Requires exactly 2 argument(s)");
}

TEST(Candidates, PrefixAndRemoval) {
  EXPECT_THAT(GetAllMatchedPrefix({"10", "1", "2", "11"}, "1"), ElementsAre("10", "1", "11"));
  // Each removal moves the last candidate into the freed place.
  EXPECT_THAT(RemoveExistArgs({"0", "1", "2", "3"}, {"1"}), ElementsAre("0", "3", "2"));
  // One entry in the removal list takes out one candidate: the second "1" stays, and "9", which is
  // no candidate, changes nothing.
  EXPECT_THAT(RemoveExistArgs({"0", "1", "1"}, {"1", "9"}), ElementsAre("0", "1"));
}

TEST(IsValidGUID, KnownNamingAuthorities) {
  EXPECT_TRUE(IsValidGUID("nqn.2014-08.org.nvmexpress:uuid:1"));
  EXPECT_TRUE(IsValidGUID("t10.ATA"));
  EXPECT_TRUE(IsValidGUID("naa.5000"));
  EXPECT_FALSE(IsValidGUID("eui.0025"));
  EXPECT_FALSE(IsValidGUID("nqn"));
  EXPECT_FALSE(IsValidGUID(""));
}

}  // namespace
}  // namespace zolvactl::common
