// The choice of one configuration among the copies found on drives, shared by the tool's
// restore and the service's start with a damaged zolva.conf, so that both take the same one.
//
// Copies of different configuration UUIDs are different configurations whose epochs and write
// times count different saves: neither decides between them. The configuration most drives
// carry is taken; when two or more are carried by equally many drives, there is no choice.
// Among the copies of the chosen UUID the highest epoch wins (every save counts it up, so a
// copy that missed saves is behind whatever its write time says); the write time, compared
// from 0, breaks a tie of epochs, and among equal ones the first in scan order wins.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zolva {

// One copy, as the choice sees it.
struct CopyCandidate {
  std::string uuid;  // the configuration UUID's text
  uint64_t epoch = 0;
  int64_t write_time = 0;  // seconds since 1970 from the copy's header
};

// The copies of one UUID, in scan order.
struct CopyGroup {
  std::string uuid;
  std::vector<size_t> copies;  // indices into the candidates
  size_t newest = 0;           // the newest copy of the UUID (index into the candidates)
};

struct CopyChoiceResult {
  std::vector<CopyGroup> groups;  // by UUID, in the order first found
  std::optional<size_t> chosen;   // index into the candidates; empty: no choice
  std::vector<size_t> tied;       // no choice: the groups carried by equally many drives
};

// Groups the copies by UUID and makes the choice above. No copies: no choice, nothing tied.
CopyChoiceResult choose_config_copy(const std::vector<CopyCandidate>& candidates);

}  // namespace zolva
