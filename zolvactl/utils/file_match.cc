/*
 * Answers true only when glob succeeds with exactly one path; no match makes glob return nonzero.
 */
#include "zolvactl/utils/file_match.h"

#include <glob.h>

namespace zolvactl::zvutils {

bool OneFileMatches(const std::string& pattern) {
  glob_t found{};
  int rc = ::glob(pattern.c_str(), 0, nullptr, &found);
  bool one = rc == 0 && found.gl_pathc == 1;
  ::globfree(&found);
  return one;
}

}  // namespace zolvactl::zvutils
