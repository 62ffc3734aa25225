/*
 * Runs the choice on small hand-made lists of copies and compares the chosen index and the tied
 * groups; the first test also looks at how the copies were grouped.
 */
#include "zolvaserver/ondisk/copy_choice.h"

#include <gtest/gtest.h>

namespace zolva {
namespace {

TEST(CopyChoice, TheUuidMostDrivesCarryWinsOverANewerForeignCopy) {
  // Four drives of this machine (epoch 9, one behind at 8), one drive of another machine with
  // a far newer configuration.
  const std::vector<CopyCandidate> copies = {
      {"aaaa", 9, 100}, {"bbbb", 500, 9000}, {"aaaa", 8, 200}, {"aaaa", 9, 150}, {"aaaa", 9, 150}};
  // In group "aaaa" copy 0 starts as the newest. Copy 2 is behind with epoch 8, copy 3 wins on
  // write time (150 over 100), and copy 4 equals copy 3 and so does not replace it.
  const CopyChoiceResult r = choose_config_copy(copies);
  ASSERT_TRUE(r.chosen.has_value());
  EXPECT_EQ(*r.chosen, 3u);  // epoch 9, then the latest write time, then the first such
  ASSERT_EQ(r.groups.size(), 2u);
  EXPECT_EQ(r.groups[0].uuid, "aaaa");
  EXPECT_EQ(r.groups[0].copies, (std::vector<size_t>{0, 2, 3, 4}));
  EXPECT_EQ(r.groups[1].copies, (std::vector<size_t>{1}));
  EXPECT_TRUE(r.tied.empty());
}

TEST(CopyChoice, Table) {
  struct Case {
    const char* name;
    std::vector<CopyCandidate> copies;
    std::optional<size_t> chosen;
    std::vector<size_t> tied;
  };
  const Case cases[] = {
      {"none", {}, std::nullopt, {}},
      {"one", {{"a", 1, 0}}, 0, {}},
      {"epoch over write time", {{"a", 5, 900}, {"a", 6, 100}}, 1, {}},
      {"write time breaks a tie of epochs", {{"a", 6, 100}, {"a", 6, 200}}, 1, {}},
      {"the first of equal copies", {{"a", 6, 100}, {"a", 6, 100}}, 0, {}},
      {"a negative write time counts as 0", {{"a", 6, -5}, {"a", 6, 0}}, 0, {}},
      {"a tie of UUIDs is no choice", {{"a", 1, 0}, {"b", 9, 9}}, std::nullopt, {0, 1}},
      {"two of three tied",
       {{"a", 1, 0}, {"b", 2, 0}, {"c", 3, 0}, {"b", 2, 0}, {"a", 1, 0}},
       std::nullopt,
       {0, 1}},
  };
  // The numbers in tied are groups, not copies: in the last case a and b have two copies each and
  // c has one, so groups 0 and 1 tie, and the higher epoch of c does not count.
  for (const Case& c : cases) {
    const CopyChoiceResult r = choose_config_copy(c.copies);
    EXPECT_EQ(r.chosen, c.chosen) << c.name;
    EXPECT_EQ(r.tied, c.tied) << c.name;
  }
}

}  // namespace
}  // namespace zolva
