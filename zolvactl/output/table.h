// The bordered table of the listings, on standard output:
//
//   │───────│──────────│
//   │ PD ID │ MODEL    │
//   │───────│──────────│
//   │     0 │ Disk A   │
//   │───────│──────────│
//
// Borders on all four sides; "│" (U+2502) separates columns and stands at the
// crossings, "─" (U+2500) draws the lines; a line under the headings and,
// when asked, between rows. Headings are left-aligned in capitals; number
// cells are right-aligned, text cells left-aligned; cell text wraps at word
// boundaries at the width limit (0: no limit). With more than three rows the
// first heading carries the row count: "PD ID (4)".
#pragma once

#include <string>
#include <vector>

namespace zolvactl::zvoutput {

struct Table {
  std::vector<std::string> headings;
  std::vector<std::vector<std::string>> rows;
};

// The table's text.
std::string TableText(const Table& table, int width_limit, bool row_lines);
// Writes TableText to standard output.
void PrintTable(const Table& table, int width_limit, bool row_lines);
// Whether a cell reads as a number (right-aligned): -12, 3.5, 1,024.
bool IsNumberCell(const std::string& text);

}  // namespace zolvactl::zvoutput
