/*
 * Lays a table out as one string in two passes. The first wraps every cell into lines and finds
 * each column's width from the headings and those lines; the second draws borders and pads each
 * line to that width. Widths are counted in code points throughout, because the border characters
 * and signs such as the degree sign take several bytes. Printing adds only the write to standard
 * output and a flush.
 */
#include "zolvactl/output/table.h"

#include <fmt/format.h>

#include <algorithm>

#include "zolvactl/output/result.h"
#include "zolvactl/utils/text.h"

namespace zolvactl::zvoutput {
namespace {

const char* const kBar = "│";
const char* const kLine = "─";

// The lines of one cell: its own lines, each wrapped at word boundaries; a
// word longer than the limit keeps a line of its own.
std::vector<std::string> wrap(const std::string& text, int limit) {
  std::vector<std::string> out;
  for (const auto& line : Split(text, "\n")) {
    // A line that fits is kept untouched, inner blanks included; only a line that must be wrapped
    // has its runs of blanks reduced to one.
    if (limit <= 0 || CodePoints(line) <= size_t(limit)) {
      out.push_back(line);
      continue;
    }
    std::string current;
    for (const auto& word : Split(line, " ")) {
      if (word.empty()) continue;
      if (current.empty()) {
        // The 1 is the blank that joins the words: with limit 10, "alpha" and "beta" make 5 + 1 +
        // 4 = 10 and still share a line.
        current = word;
      } else if (CodePoints(current) + 1 + CodePoints(word) <= size_t(limit)) {
        current += " " + word;
      } else {
        out.push_back(current);
        current = word;
      }
    }
    out.push_back(current);
  }
  return out;
}

std::string upper(std::string text) {
  // Only ASCII letters change, so the bytes of multi-byte characters pass through intact.
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  }
  return text;
}

std::string pad(const std::string& text, size_t width, bool right) {
  // The min keeps the unsigned subtraction from wrapping around when the text is wider than the
  // column.
  size_t fill = width - std::min(width, CodePoints(text));
  return right ? std::string(fill, ' ') + text : text + std::string(fill, ' ');
}

}  // namespace

// -?(\d{1,3}(,\d{3})*|\d+)(\.\d+)?, the whole text, by hand: a std::regex match allocates at
// every call, and a table asks this of every cell.
bool IsNumberCell(const std::string& text) {
  // The bounds check is part of the test, so looking up to three places ahead never reads past the
  // end.
  const auto digit = [&](size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
  size_t i = text.empty() || text[0] != '-' ? 0 : 1;
  const size_t start = i;
  while (digit(i)) ++i;
  if (i == start) return false;
  if (i < text.size() && text[i] == ',') {
    if (i - start > 3) return false;  // groups of three follow at most three leading digits
    while (i < text.size() && text[i] == ',') {
      // Each comma needs three digits after it: "1,02" fails here, while "1,2345" stops before the
      // 5 and fails the final length check.
      if (!digit(i + 1) || !digit(i + 2) || !digit(i + 3)) return false;
      i += 4;
    }
  }
  if (i < text.size() && text[i] == '.') {
    const size_t fraction = ++i;
    while (digit(i)) ++i;
    if (i == fraction) return false;
  }
  return i == text.size();
}

std::string TableText(const Table& table, int width_limit, bool row_lines) {
  const size_t columns = table.headings.size();
  std::vector<std::string> headings;
  for (size_t c = 0; c < columns; ++c) {
    std::string h = table.headings[c];
    if (c == 0 && table.rows.size() > 3) h += fmt::format(" ({})", table.rows.size());
    headings.push_back(upper(h));
  }
  // Cells as wrapped lines, and the width of each column.
  std::vector<size_t> width(columns, 0);
  for (size_t c = 0; c < columns; ++c) width[c] = CodePoints(headings[c]);
  std::vector<std::vector<std::vector<std::string>>> cells;
  for (const auto& row : table.rows) {
    std::vector<std::vector<std::string>> wrapped;
    for (size_t c = 0; c < columns; ++c) {
      // A row shorter than the headings is filled with empty cells, and cells beyond the last
      // heading are not shown.
      wrapped.push_back(wrap(c < row.size() ? row[c] : "", width_limit));
      for (const auto& line : wrapped.back()) width[c] = std::max(width[c], CodePoints(line));
    }
    cells.push_back(std::move(wrapped));
  }

  std::string rule = kBar;
  for (size_t c = 0; c < columns; ++c) {
    // The 2 covers the blank on either side of the cell text.
    for (size_t i = 0; i < width[c] + 2; ++i) rule += kLine;
    rule += kBar;
  }
  rule += "\n";

  std::string out = rule;
  out += kBar;
  for (size_t c = 0; c < columns; ++c) out += " " + pad(headings[c], width[c], false) + " " + kBar;
  out += "\n" + rule;
  for (size_t r = 0; r < cells.size(); ++r) {
    if (r > 0 && row_lines) out += rule;
    size_t height = 1;
    for (const auto& cell : cells[r]) height = std::max(height, cell.size());
    for (size_t line = 0; line < height; ++line) {
      out += kBar;
      for (size_t c = 0; c < columns; ++c) {
        const auto& cell = cells[r][c];
        std::string text = line < cell.size() ? cell[line] : "";
        // Alignment is judged on the whole cell, not the wrapped line, so all lines of one cell
        // align alike.
        bool right = c < table.rows[r].size() && IsNumberCell(table.rows[r][c]);
        out += " " + pad(text, width[c], right) + " " + kBar;
      }
      out += "\n";
    }
  }
  out += rule;
  return out;
}

void PrintTable(const Table& table, int width_limit, bool row_lines) {
  fmt::print(stdout, "{}", TableText(table, width_limit, row_lines));
  FlushOutput();
}

}  // namespace zolvactl::zvoutput
