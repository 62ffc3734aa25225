// The result records of the delete commands that act on several ids, and
// their printer lines: one line per deleted id, then one per refused id.
#pragma once

#include <string>
#include <vector>

#include "zolvactl/output/result.h"

namespace zolvactl::cmd {

// Refused ids of a reply as the tool's records.
template <class Failed>
std::vector<zvoutput::FailedIdStatus> FailedOf(const Failed& failed) {
  std::vector<zvoutput::FailedIdStatus> out;
  for (const auto& f : failed) out.push_back({f.id(), f.code(), f.error_message()});
  return out;
}

// "<verb> <type> <name> successfully." per id, then the failures with their own codes.
// `name` formats one id ("DG{}", "PD{}", or "DG0/VD{}").
template <class NameOf>
void PrintIdResults(const cli::Command& cmd, const std::vector<uint32_t>& ok,
                    const std::vector<zvoutput::FailedIdStatus>& failed, NameOf name) {
  for (uint32_t id : ok) zvoutput::PrintCommandResultName(cmd, Error(), name(id));
  for (const auto& f : failed) {
    zvoutput::PrintCommandResultName(cmd, Error::Status(f.ErrorCode, f.ErrorMessage), name(f.Id));
  }
}

}  // namespace zolvactl::cmd
