/*
 * Pins the results and the exact error texts of both id-list families. The bounded functions are
 * checked for range limits, the maximum named in messages, and where repeats stay or go. The
 * filter parsers are checked for their differing grammars, the cap on a range's length and the
 * largest ids of each width. Since the messages are compared in full, a change of wording in the
 * number parser can fail tests here too.
 */
#include "zolvactl/utils/id_list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zolvactl::common {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(ExpandRangeId, RangesSinglesAndTheirMessages) {
  EXPECT_THAT(ExpandRangeId("2-4", 0, 31).ids, ElementsAre(2, 3, 4));
  EXPECT_THAT(ExpandRangeId("7", 0, 31).ids, ElementsAre(7));
  // A backward range is an error in this family, while ParseRangedStr2Int32 accepts the same text
  // and returns nothing.
  EXPECT_EQ(ExpandRangeId("3-1", 0, 31).err.message(),
            "Invalid ID range: Min=0, Max=31, Input=3-1");
  // The end is inclusive, so 32 is the first value past the maximum of 31.
  EXPECT_EQ(ExpandRangeId("0-32", 0, 31).err.message(),
            "Invalid ID range: Min=0, Max=31, Input=0-32");
  EXPECT_EQ(ExpandRangeId("5", 0, 3).err.message(), "Out of range: Min=0, Max=3, Input=5");
  // The leading dash has no digits before it, so this is read as a signed number and gets the
  // single-id message.
  EXPECT_EQ(ExpandRangeId("-1", 0, 31).err.message(), "Out of range: Min=0, Max=31, Input=-1");
  EXPECT_EQ(ExpandRangeId("x", 0, 31).err.message(), "parse_int: parsing \"x\": invalid syntax");
  EXPECT_FALSE(ExpandRangeId("x", 0, 31).err.has_code());  // plain: no status code
}

// Ids above the shown maximum up to max are taken (the caller reports them in words of its
// own); the texts name the shown maximum.
TEST(ExpandRangeIdListArgs, NamesTheShownMaximum) {
  EXPECT_THAT(ExpandRangeIdListArgs({"30-33"}, 0, 33, 31).ids, ElementsAre(30, 31, 32, 33));
  // The whole range is refused by its bounds before it is expanded. The message names 31 although
  // ids up to 33 are accepted.
  EXPECT_EQ(ExpandRangeIdListArgs({"0-4294967295"}, 0, 33, 31).err.message(),
            "Invalid ID range: Min=0, Max=31, Input=0-4294967295");
  // The valid first argument does not survive the error in the second, and Input names only the
  // failing number.
  EXPECT_EQ(ExpandRangeIdListArgs({"1", "34"}, 0, 33, 31).err.message(),
            "Out of range: Min=0, Max=31, Input=34");
  // With no shown maximum given, the message falls back to the real one.
  EXPECT_EQ(ExpandRangeIdListArgs({"34"}, 0, 33).err.message(),
            "Out of range: Min=0, Max=33, Input=34");
}

TEST(RangedAtoi, DoesNotWrapLargeNumbersIntoTheRange) {
  // 4294967296 is 0 when cut to 32 bits; it must still be out of range.
  EXPECT_EQ(RangedAtoi("4294967296", 0, 31).err.message(),
            "Out of range: Min=0, Max=31, Input=4294967296");
  // The sign is accepted for a single id because RangedAtoi parses signed numbers.
  EXPECT_EQ(RangedAtoi("+3", 0, 31).id, 3u);
  // Both bounds are inclusive, so a range of one value still admits that value.
  EXPECT_EQ(RangedAtoi("2", 2, 2).id, 2u);
}

TEST(ExpandRangeIdList, KeepsOrderAndRepeats) {
  // Repeats stay at this level; only the function that takes several arguments removes them.
  EXPECT_THAT(ExpandRangeIdList("0-1,1", 0, 31).ids, ElementsAre(0, 1, 1));
  EXPECT_THAT(ExpandRangeIdList("5,0-2", 0, 31).ids, ElementsAre(5, 0, 1, 2));
  // An empty item between or after commas is an error, not something to skip.
  EXPECT_TRUE(ExpandRangeIdList("1,,2", 0, 31).err);
  EXPECT_TRUE(ExpandRangeIdList("1,", 0, 31).err);
  EXPECT_EQ(ExpandRangeIdList("1,40", 0, 31).err.message(),
            "Out of range: Min=0, Max=31, Input=40");
}

TEST(ExpandRangeIdListArgs, RemovesRepeatsKeepingTheFirst) {
  EXPECT_THAT(ExpandRangeIdListArgs({"0-2", "1,5"}, 0, 31).ids, ElementsAre(0, 1, 2, 5));
  EXPECT_THAT(ExpandRangeIdListArgs({"0-1", "1"}, 0, 31).ids, ElementsAre(0, 1));
  // The 1 is dropped although another argument stands between it and the range that first gave it:
  // the seen ids cover the whole call.
  EXPECT_THAT(ExpandRangeIdListArgs({"0-2", "5", "1"}, 0, 31).ids, ElementsAre(0, 1, 2, 5));
  EXPECT_THAT(ExpandRangeIdListArgs({}, 0, 3).ids, IsEmpty());
}

TEST(ParseRangedStr2Int32, Grammar) {
  // The plain parser lets a backward range pass without error; the NonEmpty variants tested below
  // are the ones that refuse it.
  auto r = ParseRangedStr2Int32({"3-1"});
  EXPECT_FALSE(r.err);
  EXPECT_THAT(r.ids, IsEmpty());
  // The 2 keeps its first place, so the later range contributes only 0 and 1.
  EXPECT_THAT(ParseRangedStr2Int32({"2", "0-2"}).ids, ElementsAre(2, 0, 1));
  EXPECT_THAT(ParseRangedStr2Int32({"-1", "5"}).ids, ElementsAre(-1, 5));
  EXPECT_EQ(ParseRangedStr2Int32({"1", "x"}).err.message(), "x");
  EXPECT_EQ(ParseRangedStr2Int32({"1x"}).err.message(), "1x");
  EXPECT_EQ(ParseRangedStr2Int32({"1-2-3"}).err.message(), "1-2-3");
  // The end does not fit 32 bits, so parsing fails before the length cap is looked at.
  EXPECT_EQ(ParseRangedStr2Int32({"0-99999999999"}).err.message(), "0-99999999999");
}

TEST(ParseRangedStr2Int32, RangesEndAndStayBounded) {
  // A range ending at the largest id ends; a huge one is refused at once.
  EXPECT_THAT(ParseRangedStr2Int32({"2147483646-2147483647"}).ids,
              ElementsAre(2147483646, 2147483647));
  EXPECT_EQ(ParseRangedStr2Int32({"0-2000000000"}).err.message(), "0-2000000000");
  // Exactly 4096 ids, the longest range accepted.
  EXPECT_EQ(ParseRangedStr2Int32({"0-4095"}).ids.size(), 4096u);
}

TEST(ParseNonEmptyRangedStr2, AnArgumentThatExpandsToNoIdIsAnError) {
  EXPECT_EQ(ParseNonEmptyRangedStr2Int32({"3-1"}).err.message(), "no ids in 3-1");
  // The valid 0 does not hide the second argument, as each one must yield an id by itself.
  EXPECT_EQ(ParseNonEmptyRangedStr2Int32({"0", "2-1"}).err.message(), "no ids in 2-1");
  EXPECT_EQ(ParseNonEmptyRangedStr2Uint32({"1-0"}).err.message(), "no ids in 1-0");
  EXPECT_EQ(ParseNonEmptyRangedStr2Uint32({"0", "x5-3"}).err.message(), "no ids in x5-3");
  // Parse errors keep their own text; ids that repeat earlier ones are no empty argument.
  EXPECT_EQ(ParseNonEmptyRangedStr2Int32({"3-1", "x"}).err.message(), "x");
  auto repeated = ParseNonEmptyRangedStr2Uint32({"0-2", "1", "2-2"});
  EXPECT_FALSE(repeated.err);
  EXPECT_THAT(repeated.ids, ElementsAre(0u, 1u, 2u));
  EXPECT_THAT(ParseNonEmptyRangedStr2Int32({"2", "0-2"}).ids, ElementsAre(2, 0, 1));
}

TEST(ParseRangedStr2Uint32, UnanchoredRangesAndNoSigns) {
  EXPECT_THAT(ParseRangedStr2Uint32({"x1-3"}).ids, ElementsAre(1, 2, 3));
  EXPECT_EQ(ParseRangedStr2Uint32({"1-2-3"}).err.message(), "1-2-3");
  EXPECT_EQ(ParseRangedStr2Uint32({"-5"}).err.message(), "-5");
  EXPECT_THAT(ParseRangedStr2Uint32({"5", "2", "3", "5"}).ids, ElementsAre(5, 2, 3));
  // These ids lie above the signed 32-bit maximum; the loop must neither wrap at the top nor turn
  // them negative.
  EXPECT_THAT(ParseRangedStr2Uint32({"4294967294-4294967295"}).ids,
              ElementsAre(4294967294u, 4294967295u));
}

}  // namespace
}  // namespace zolvactl::common
