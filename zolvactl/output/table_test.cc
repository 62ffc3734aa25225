#include "zolvactl/output/table.h"

#include <gtest/gtest.h>

namespace zolvactl::zvoutput {
namespace {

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
  Table three{{"id"}, {{"1"}, {"2"}, {"3"}}};
  EXPECT_EQ(TableText(three, 0, false).find("(3)"), std::string::npos);
}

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

}  // namespace
}  // namespace zolvactl::zvoutput
