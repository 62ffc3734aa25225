/*
 * Pins down the id text and the UTF-8 check and escaping at their edges.
 */
#include "zolvactl/utils/text.h"

#include <gtest/gtest.h>

namespace zolvactl {
namespace {

TEST(IdOrNA, MinusOneIsNotAnId) {
  EXPECT_EQ(IdOrNA(-1), "N/A");
  EXPECT_EQ(IdOrNA(0), "0");
  EXPECT_EQ(IdOrNA(31), "31");
  // Only -1 means no id; other negative numbers are printed.
  EXPECT_EQ(IdOrNA(-2), "-2");
}

// Each row gives the bytes, whether they are well formed, and their escaped form. In the last row
// only c3 is escaped, as the bracket after it is valid by itself.
TEST(Utf8, WellFormedOnly) {
  struct {
    const char* text;
    bool valid;
    const char* escaped;
  } cases[] = {
      {"", true, ""},
      {"nqn.2014-08.org", true, "nqn.2014-08.org"},
      {"\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true,
       "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"a\xff"
       "b",
       false,
       "a\\xff"
       "b"},
      {"\xc0\xaf", false, "\\xc0\\xaf"},                    // overlong "/"
      {"\xe0\x80\xaf", false, "\\xe0\\x80\\xaf"},           // overlong
      {"\xed\xa0\x80", false, "\\xed\\xa0\\x80"},           // a surrogate
      {"\xf4\x90\x80\x80", false, "\\xf4\\x90\\x80\\x80"},  // above U+10FFFF
      {"\xc3", false, "\\xc3"},                             // cut short
      {"\xc3(", false, "\\xc3("},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidUtf8(c.text), c.valid) << c.escaped;
    EXPECT_EQ(EscapeInvalidUtf8(c.text), c.escaped);
    // Escaped text must itself be well formed, whatever the input was.
    EXPECT_TRUE(ValidUtf8(EscapeInvalidUtf8(c.text)));
  }
}

}  // namespace
}  // namespace zolvactl
