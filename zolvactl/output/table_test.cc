/*
 * Compares whole rendered tables, so a change in borders, padding, wrapping or row lines shows as
 * a text difference. The number test is checked twice: on a few plain samples, and against a
 * regular expression over a generated set of short texts.
 */
#include "zolvactl/output/table.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace zolvactl::zvoutput {
namespace {

// "35°C" fills four columns although it has five bytes, and N/A is left-aligned in the same
// column.
TEST(Table, BordersAlignmentAndCapitalHeadings) {
  Table t{{"PD ID", "Model", "Temp"}, {{"0", "Disk A", "35°C"}, {"12", "B", "N/A"}}};
  EXPECT_EQ(TableText(t, 0, false),
            "│───────│────────│──────│\n"
            "│ PD ID │ MODEL  │ TEMP │\n"
            "│───────│────────│──────│\n"
            "│     0 │ Disk A │ 35°C │\n"
            "│    12 │ B      │ N/A  │\n"
            "│───────│────────│──────│\n");
}

TEST(Table, RowLinesAndRowCount) {
  Table t{{"id"}, {{"1"}, {"2"}, {"3"}, {"4"}}};
  EXPECT_EQ(TableText(t, 0, true),
            "│────────│\n"
            "│ ID (4) │\n"
            "│────────│\n"
            "│      1 │\n"
            "│────────│\n"
            "│      2 │\n"
            "│────────│\n"
            "│      3 │\n"
            "│────────│\n"
            "│      4 │\n"
            "│────────│\n");
  // Three rows are the last count that leaves the first heading bare.
  Table three{{"id"}, {{"1"}, {"2"}, {"3"}}};
  EXPECT_EQ(TableText(three, 0, false).find("(3)"), std::string::npos);
}

// "alpha beta" is exactly the limit of 10 and stays together. The 17-character word is not cut, so
// it widens the column past the limit.
TEST(Table, CellsWrapAtWordsWithinTheLimit) {
  Table t{{"Name", "N"}, {{"alpha beta gamma", "7"}, {"averyverylongword x", "8"}}};
  EXPECT_EQ(TableText(t, 10, false),
            "│───────────────────│───│\n"
            "│ NAME              │ N │\n"
            "│───────────────────│───│\n"
            "│ alpha beta        │ 7 │\n"
            "│ gamma             │   │\n"
            "│ averyverylongword │ 8 │\n"
            "│ x                 │   │\n"
            "│───────────────────│───│\n");
}

TEST(Table, NumberCells) {
  for (const char* n : {"0", "-12", "3.5", "1,024", "480"}) EXPECT_TRUE(IsNumberCell(n)) << n;
  for (const char* t : {"", "N/A", "1.5 MB", "0x10", "1,02", "-"}) EXPECT_FALSE(IsNumberCell(t));
}

// The cell test is the pattern below, matched by hand: every text of up to five characters over
// digits, the separators and a letter is judged as the pattern judges it.
TEST(Table, NumberCellsAsThePattern) {
  const std::regex number("^-?(\\d{1,3}(,\\d{3})*|\\d+)(\\.\\d+)?$");
  const std::string alphabet = "019,.-a";
  std::vector<std::string> texts{""};
  // Each round appends the seven characters to every text of the previous length, which lie
  // between begin and end. Five rounds give 7 + 49 + 343 + 2401 + 16807 texts besides the empty
  // one.
  for (size_t begin = 0, length = 0; length < 5; ++length) {
    const size_t end = texts.size();
    // Indices are used because push_back may move the vector's storage.
    for (size_t i = begin; i < end; ++i)
      for (char c : alphabet) texts.push_back(texts[i] + c);
    begin = end;
  }
  // These add longer texts with several groups, and blanks, which the alphabet lacks.
  for (const char* t : {"1,234,567", "12,345.678", "-1,000", "1234,567", "1,2345", "1,234.",
                        "1,,234", "001", "-0.0", "1 234", "1,234 ", " 1"})
    texts.push_back(t);
  size_t numbers = 0;
  for (const std::string& t : texts) {
    const bool expected = std::regex_match(t, number);
    numbers += expected;
    EXPECT_EQ(IsNumberCell(t), expected) << '"' << t << '"';
  }
  EXPECT_GT(numbers, 50u);  // the set holds numbers of each form, not only refusals
}

}  // namespace
}  // namespace zolvactl::zvoutput
