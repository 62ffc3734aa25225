#pragma once

#include <string>
#include <vector>

namespace zolva {

// Appends to `out` the non-empty pieces of `text` between runs of the characters in
// `delimiters`, in order. When `text` holds no piece at all (it is empty or only
// delimiters) the whole text is appended as one element. `out` is not cleared.
void split(const std::string& text, const std::string& delimiters, std::vector<std::string>& out);

}  // namespace zolva
