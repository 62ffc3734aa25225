/*
 * Groups the copies by UUID in one pass, keeping the newest of each group up to date, and then
 * looks for a single largest group. Copies are reported as indices into the caller's vector, tied
 * groups as indices into result.groups.
 */
#include "zolvaserver/ondisk/copy_choice.h"

#include <algorithm>

namespace zolva {
namespace {

// Whether copy a is a newer state of its configuration than copy b (same UUID).
bool newer_copy(const CopyCandidate& a, const CopyCandidate& b) {
  if (a.epoch != b.epoch) return a.epoch > b.epoch;
  // Strictly greater, so an equal copy does not replace an earlier one; times of -5 and 0 both
  // count as 0 and are equal.
  return std::max<int64_t>(a.write_time, 0) > std::max<int64_t>(b.write_time, 0);
}

}  // namespace

CopyChoiceResult choose_config_copy(const std::vector<CopyCandidate>& candidates) {
  CopyChoiceResult result;
  for (size_t i = 0; i < candidates.size(); ++i) {
    auto it = std::find_if(result.groups.begin(), result.groups.end(),
                           [&](const CopyGroup& g) { return g.uuid == candidates[i].uuid; });
    if (it == result.groups.end()) {
      result.groups.push_back(CopyGroup{candidates[i].uuid, {i}, i});
      continue;
    }
    it->copies.push_back(i);
    if (newer_copy(candidates[i], candidates[it->newest])) it->newest = i;
  }
  // Without candidates there are no groups: top stays empty, and so do chosen and tied.
  size_t most = 0;
  for (const CopyGroup& g : result.groups) most = std::max(most, g.copies.size());
  std::vector<size_t> top;
  for (size_t g = 0; g < result.groups.size(); ++g) {
    if (result.groups[g].copies.size() == most) top.push_back(g);
  }
  if (top.size() == 1) {
    result.chosen = result.groups[top[0]].newest;
  } else if (top.size() > 1) {
    result.tied = std::move(top);
  }
  return result;
}

}  // namespace zolva
