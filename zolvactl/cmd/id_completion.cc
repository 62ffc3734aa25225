/*
 * Answers shell completion by filtering id lists with the typed prefix. The form for a group and
 * its virtual drives checks the group first, then hands the arguments after it to one of the two
 * simpler forms.
 */
#include "zolvactl/cmd/id_completion.h"

#include <algorithm>

#include "zolvactl/client/client.h"
#include "zolvactl/utils/args.h"
#include "zolvactl/utils/numbers.h"

namespace zolvactl::cmd {

Completion CompleteRemainingIds(const std::vector<std::string>& existing, const cli::Args& given,
                                const std::string& typed) {
  auto left = common::RemoveExistArgs(existing, given);
  Completion answer;
  // Counted before the prefix filter: with 1 and 12 left and "12" typed, two ids are left although
  // one matches.
  answer.directive = left.size() < 2 ? kCompNoSpace : kCompNoFileComp;
  answer.candidates = common::GetAllMatchedPrefix(left, typed);
  return answer;
}

Completion CompleteFirstId(const std::function<std::vector<std::string>()>& existing,
                           const cli::Args& given, const std::string& typed) {
  Completion answer;
  answer.directive = kCompNoFileComp;
  if (given.empty()) answer.candidates = common::GetAllMatchedPrefix(existing(), typed);
  return answer;
}

Completion CompleteGroupThenVirtualDrives(const cli::Args& given, const std::string& typed,
                                          bool many) {
  if (given.empty()) return CompleteFirstId(client::GetExistDGIDs, given, typed);
  auto dg_ids = client::GetExistDGIDs();
  auto dg = ParseUint(given[0], 32);
  // The text itself is looked up, so "01" passes only if the list spells it so.
  if (dg.err || std::find(dg_ids.begin(), dg_ids.end(), given[0]) == dg_ids.end()) {
    return Completion{{}, kCompNoSpace};
  }
  auto vd_ids = client::GetExistVDIDs(uint32_t(dg.value));
  cli::Args rest(given.begin() + 1, given.end());
  if (many) return CompleteRemainingIds(vd_ids, rest, typed);
  return CompleteFirstId([&] { return vd_ids; }, rest, typed);
}

}  // namespace zolvactl::cmd
