#include "simhost/machine/utf16.h"

#include <gtest/gtest.h>

#include <string>

namespace simhost {
namespace {

TEST(Utf16ToUtf8, Cases) {
  struct Case {
    std::u16string in;
    std::string out;
  };
  const Case cases[] = {
      {u"", ""},
      {u"ZolvaCtl", "ZolvaCtl"},
      {u"\u00e9", "\xc3\xa9"},                               // two bytes
      {u"\u20ac", "\xe2\x82\xac"},                           // three bytes
      {std::u16string{0xD83D, 0xDE00}, "\xf0\x9f\x98\x80"},  // a pair: U+1F600
      {std::u16string{0xD83D, u'a'},
       "\xef\xbf\xbd"
       "a"},                                            // a lone high one, then its neighbour
      {std::u16string{u'a', 0xDE00}, "a\xef\xbf\xbd"},  // a lone low one
      {std::u16string{0xD83D}, "\xef\xbf\xbd"},         // a high one at the end
      {std::u16string{u'a', 0, u'b'}, std::string("a\0b", 3)},  // every unit of a view
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf16_to_utf8(c.in), c.out) << c.out;
  }
  // A pointer is a NUL-terminated string.
  const char16_t text[] = {u'o', u'k', 0, u'x', 0};
  EXPECT_EQ(utf16_to_utf8(text), "ok");
}

}  // namespace
}  // namespace simhost
