/*
 * Checks TopLevelMember on small documents and on a large one, asking for "windows" each time.
 * Expected values are compared as raw text, so blanks, escapes and the spelling of numbers must
 * come back as written.
 */
#include "simhost/machine/json_member.h"

#include <gtest/gtest.h>

#include <string>

namespace simhost {
namespace {

struct Case {
  const char* json;
  bool followed;
  const char* value;  // nullptr: no member
};

TEST(TopLevelMember, Table) {
  // In the "unterminated" row the string closes at the quote before windows, so the scan fails on
  // the w, where it needs a comma or a closing brace.
  const Case cases[] = {
      {R"({"windows": {"a": 1}})", true, R"({"a": 1})"},
      {R"({"pci": [{"config": "00ff\"}{]"}, {"x": [1, {"windows": 2}]}], "windows": "C:\\"})", true,
       R"("C:\\")"},
      {R"( { "a" : true , "windows" : -1.5e3 } )", true, "-1.5e3"},
      {R"({"a": "x\\", "windows": null})", true, "null"},
      {R"({"a": {"windows": 1}})", true, nullptr},  // nested members do not count
      {R"({"Windows": 1})", true, nullptr},
      {"{}", true, nullptr},
      {R"({"windows": [1, [2, {"b": "]"}]], "z": 1})", true, R"([1, [2, {"b": "]"}]])"},
      {"", false, nullptr},
      {"[1]", false, nullptr},
      {R"({"a": "unterminated, "windows": 1)", false, nullptr},
      {R"({"a": {"b": 1}, )", false, nullptr},
      {R"({"a" 1, "windows": 1})", false, nullptr},
      {R"({"a": [1, 2, "windows": 1})", false, nullptr},
      {R"({"a": {"b": 1], "windows": 1})", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    MemberScan scan = TopLevelMember(c.json, "windows");
    EXPECT_EQ(scan.followed, c.followed);
    if (c.value) {
      // Fatal, since the next line reads the optional.
      ASSERT_TRUE(scan.value.has_value());
      EXPECT_EQ(std::string(*scan.value), c.value);
    } else {
      EXPECT_FALSE(scan.value.has_value());
    }
  }
}

TEST(TopLevelMember, SkipsLargeStringsWholesale) {
  std::string big = R"({"pci": [)";
  for (int i = 0; i < 200; ++i) big += R"({"config": ")" + std::string(4096, 'f') + R"("},)";
  // Each loop pass leaves a comma behind, so an empty object closes the array. The scan has then
  // some 800 KB (200 times 4096 digits) to skip.
  big += R"({}], "windows": {"drives": {"C": "C"}}})";
  MemberScan scan = TopLevelMember(big, "windows");
  ASSERT_TRUE(scan.value.has_value());
  EXPECT_EQ(std::string(*scan.value), R"({"drives": {"C": "C"}})");
}

}  // namespace
}  // namespace simhost
