// The words of the consistency-check commands: schedule modes with their
// start time, and policies. Errors are syntax errors (status 3).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zolvaapi.pb.h"
#include "zolvactl/utils/error.h"

namespace zolvactl::cmd {

struct ScheduledMode {
  zvapi::CCScheduleMode mode = zvapi::CCS_OFF;
  int64_t base_epoch = 0;  // local year/month/day hour:00:00 in seconds; 0 without a start
  Error err;
};
// args: "schedule_mode", the mode word, and for the timed modes the date
// (year/month/day) and the hour (0 to 23).
ScheduledMode parseScheduledMode(const std::vector<std::string>& args);

struct PolicyWord {
  zvapi::CCPolicy policy = zvapi::CCP_NONE;
  Error err;
};
// args: "policy" and the word.
PolicyWord parsePolicy(const std::vector<std::string>& args);
// The `policy` flag of `start`: empty is CCP_NONE.
PolicyWord parsePolicy(const std::string& word);

}  // namespace zolvactl::cmd
