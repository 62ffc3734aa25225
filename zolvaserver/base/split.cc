/*
 * Cuts text by going from the start of a piece to the next delimiter and on past the whole run of
 * delimiters.
 */
#include "zolvaserver/base/split.h"

namespace zolva {

void split(const std::string& text, const std::string& delimiters, std::vector<std::string>& out) {
  bool found = false;
  std::string::size_type start = text.find_first_not_of(delimiters);
  while (start != std::string::npos) {
    const std::string::size_type end = text.find_first_of(delimiters, start);
    out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    found = true;
    if (end == std::string::npos) break;
    start = text.find_first_not_of(delimiters, end);
  }
  // Text such as ",," or "" has no piece, so each call appends at least one element.
  if (!found) out.push_back(text);
}

}  // namespace zolva
