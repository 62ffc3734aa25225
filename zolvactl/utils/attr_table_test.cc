/*
 * Exercises validation, help text, completion and placeholder replacement on small tables built in
 * the tests. Expected lists rely on two orders: attributes come out sorted by name because the
 * table is a std::map, while values keep the order they have in their vector.
 */
#include "zolvactl/utils/attr_table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zolvactl::common {
namespace {

using ::testing::ElementsAre;

// The names are written out of order here, so the "Unknown attribute" text below also shows the
// sorting: dgs, locating, rebuild_speed.
AttrTable dg_table() {
  return {{"rebuild_speed", {"low", "normal", "high"}},
          {"locating", {"start", "stop"}},
          {"dgs", {"0...3"}}};
}

TEST(CheckValidAttr, Messages) {
  EXPECT_EQ(CheckValidAttr(dg_table(), {"rebuild_speed", "high"}), "");
  EXPECT_EQ(CheckValidAttr(dg_table(), {"rebuild_speed", "fast"}),
            "Invalid rebuild_speed value: fast (Expects: [low normal high])");
  EXPECT_EQ(CheckValidAttr(dg_table(), {"speed", "fast"}),
            "Unknown attribute: speed (Expects: [dgs locating rebuild_speed])");
}

TEST(IsValidVal, RangePatternsAdmitIdListsWithin) {
  EXPECT_TRUE(IsValidVal("0-1,3", "0...3"));
  EXPECT_TRUE(IsValidVal("2", "0...3"));
  EXPECT_FALSE(IsValidVal("4", "0...3"));
  EXPECT_FALSE(IsValidVal("0;1", "0...3"));
  // The trailing "x" stops the allowed text from matching the range pattern, so the value must
  // equal it character for character.
  EXPECT_FALSE(IsValidVal("0...3", "0...3x"));
  EXPECT_TRUE(IsValidVal("0...3x", "0...3x"));  // not a pattern: a literal
}

TEST(GenerateValidAttrStr, ValuesStandInOneColumn) {
  AttrTable table{{"marker", {"offline", "online"}}, {"hotspare", {"none"}}};
  // "hotspare" sorts before "marker" although it is added second. The blanks before "online" are
  // the 6 letters of "marker" plus 4.
  EXPECT_EQ(GenerateValidAttrStr(table),
            "\n<Attribute> <Value>:"
            "\n  hotspare: none\n"
            "\n  marker: offline\n"
            "          online\n");
}

TEST(CompleteValidAttr, AttributeThenValue) {
  AttrTable table{{"marker", {"offline", "online", "bad", "good"}}, {"locating", {"start"}}};
  auto names = CompleteValidAttr(table, {}, "");
  EXPECT_THAT(names.candidates, ElementsAre("locating", "marker"));
  EXPECT_EQ(names.directive, kCompNoFileComp);
  EXPECT_THAT(CompleteValidAttr(table, {}, "m").candidates, ElementsAre("marker"));
  auto all = CompleteValidAttr(table, {"marker"}, "");
  EXPECT_THAT(all.candidates, ElementsAre("offline", "online", "bad", "good"));
  EXPECT_EQ(all.directive, kCompNoFileComp);
  auto typed = CompleteValidAttr(table, {"marker"}, "of");
  EXPECT_THAT(typed.candidates, ElementsAre("offline"));
  // A typed prefix changes the directive as well as the candidates: kCompNoSpace here, against
  // kCompNoFileComp for an empty word.
  EXPECT_EQ(typed.directive, kCompNoSpace);
  // Attribute and value are both given, so nothing is left to offer.
  auto other = CompleteValidAttr(table, {"marker", "bad"}, "");
  EXPECT_TRUE(other.candidates.empty());
  EXPECT_EQ(other.directive, kCompNoFileComp);
}

TEST(ReplaceExistIDs, PlaceholderGoesAndIdsFollow) {
  AttrTable table{{"hotspare", {"none", "<DG_ID>", "global"}}, {"pd", {"<PD_ID>"}}};
  ReplaceExistIDs(table, {"0", "1"}, {"7"});
  // "global" moves from the end into the placeholder's slot, and the ids are appended after it.
  EXPECT_THAT(table["hotspare"], ElementsAre("none", "global", "0", "1"));
  EXPECT_THAT(table["pd"], ElementsAre("7"));
  // Validation after the replacement sees only the real ids, so 2 is refused and the message lists
  // them.
  EXPECT_EQ(CheckValidAttr(table, {"hotspare", "2"}),
            "Invalid hotspare value: 2 (Expects: [none global 0 1])");
}

}  // namespace
}  // namespace zolvactl::common
