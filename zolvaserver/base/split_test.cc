/*
 * Checks the splitter with a table of inputs, then its handling of an output vector that already
 * holds elements.
 */
#include "zolvaserver/base/split.h"

#include <gtest/gtest.h>

namespace zolva {
namespace {

struct SplitCase {
  std::string text;
  std::string delimiters;
  std::vector<std::string> expected;
};

TEST(Split, Cases) {
  // The delimiters are a set of characters: "& " cuts at either one and leaves the comma in "0,1".
  // An empty set matches nothing, so "abc" stays whole.
  const std::vector<SplitCase> cases = {
      {"a,,b", ",", {"a", "b"}},
      {",a,", ",", {"a"}},
      {",,", ",", {",,"}},
      {"", ",", {""}},
      {"0,1 2&3", "& ", {"0,1", "2", "3"}},
      {"  global  ", " ", {"global"}},
      {"abc", "", {"abc"}},
  };
  for (const SplitCase& c : cases) {
    std::vector<std::string> out;
    split(c.text, c.delimiters, out);
    EXPECT_EQ(out, c.expected) << "'" << c.text << "'";
  }
}

TEST(Split, AppendsAndLeavesTextAlone) {
  std::vector<std::string> out = {"kept"};
  const std::string text = "x y";
  split(text, " ", out);
  // The second call must add its pieces after those of the first.
  split(text, " ", out);
  EXPECT_EQ(out, (std::vector<std::string>{"kept", "x", "y", "x", "y"}));
  EXPECT_EQ(text, "x y");
}

}  // namespace
}  // namespace zolva
