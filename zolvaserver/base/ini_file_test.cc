/*
 * Checks the parser on literal text, without reading files, and the boolean lookup on objects
 * built from nested maps. Parser results are compared as whole maps, so an entry too many fails a
 * test just as a missing one does.
 */
#include "zolvaserver/base/ini_file.h"

#include <gtest/gtest.h>

namespace zolva {
namespace {

using Entries = std::map<std::string, std::string>;

Entries parse(const std::string& text) {
  Entries entries;
  IniFile::parse_text(text, entries);
  return entries;
}

TEST(IniFile, ParsesSectionsKeysAndComments) {
  // "[ glo bal ]" loses its blanks and reopens "global", and '#' inside a value is kept. "=orphan"
  // and "no_equals" yield nothing. "[]" returns to the empty section, so "e=" becomes "-e" with an
  // empty value.
  EXPECT_EQ(parse("top=1\n[global]\n# note=x\ntcc = FALSE\n[ glo bal ]\nhags=true#x\n"
                  "[Global]\ntcc=true\n=orphan\nno_equals\nv=a = b\n[]\ne=\n"),
            (Entries{{"-top", "1"},
                     {"global-tcc", "FALSE"},
                     {"global-hags", "true#x"},
                     {"Global-tcc", "true"},
                     {"Global-v", "a=b"},
                     {"-e", ""}}));
}

TEST(IniFile, FirstOccurrenceInOneFileWins) {
  EXPECT_EQ(parse("[global]\ntcc=false\ntcc=true\ntcc=false\n"),
            (Entries{{"global-tcc", "false"}}));
}

TEST(IniFile, CarriageReturnLineEndsAndLastLineWithoutLineFeed) {
  // Each '\r' is dropped with the other white space, and "hags=1" ends at the end of the text
  // instead of at a line feed.
  EXPECT_EQ(parse("\r\n[global]\r\n\r\ntcc=false\r\n\r\nhags=1"),
            (Entries{{"global-tcc", "false"}, {"global-hags", "1"}}));
}

TEST(IniFile, GetBoolReadsTrueAndOneInAnyCase) {
  IniFile ini = IniFile::from_sections({{"s",
                                         {{"a", "true"},
                                          {"b", "TRUE"},
                                          {"c", "1"},
                                          {"d", "yes"},
                                          {"e", "on"},
                                          {"f", ""},
                                          {"g", "false"},
                                          {"h", "10"}}}});
  // "10" is false because the whole value is compared, not its first character.
  const std::map<std::string, bool> expected = {{"a", true},  {"b", true},  {"c", true},
                                                {"d", false}, {"e", false}, {"f", false},
                                                {"g", false}, {"h", false}, {"absent", false}};
  for (const auto& [key, value] : expected) EXPECT_EQ(ini.get_bool("s", key), value) << key;
  // The section is part of the lookup: "other-a" is absent although "s-a" is true.
  EXPECT_FALSE(ini.get_bool("other", "a"));
}

}  // namespace
}  // namespace zolva
