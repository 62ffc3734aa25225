// describe consistency_check: schedule, policy, excluded drive groups and the running check.
#include "zolvactl/cmd/call.h"
#include "zolvactl/cmd/describe/describe.h"
#include "zolvactl/cmd/describe/labels.h"
#include "zolvactl/output/size_time_text.h"

namespace zolvactl::cmd {
namespace {

// One drive group's share of a check. A time of 0 means the event has not happened; SubTaskStatus
// and timeToString both rely on this.
struct CCSubTask {
  uint32_t DgId = 0;
  uint64_t CurPos = 0, EndPos = 0;
  int64_t StartedEpoch = 0, EndEpoch = 0;
  bool Aborted = false;
};
// Policy stays the raw number of the reply here, while CCResult.Policy holds the name. Both appear
// in the JSON.
struct CCTask {
  bool Running = false;
  int64_t StartedEpoch = 0, EndEpoch = 0;
  int Policy = 0;
  uint32_t CurIdx = 0;
  std::vector<CCSubTask> SubTasks;
};
// Times are kept as seconds so that the JSON carries plain numbers; only the text printer turns
// them into dates.
struct CCResult {
  std::string ScheduleMode;
  int64_t ScheduleBaseTime = 0;
  std::vector<uint32_t> ExcludedDgs;
  std::string Policy;
  int64_t NextScheduleTime = 0;
  CCTask CurrentTask;
};

void to_json(zvoutput::Json& json, const CCResult& r) {
  using zvoutput::Json;
  // Created as an array so that a task without sub-tasks gives [] and not null. It is built first
  // because it is nested inside CurrentTask below.
  Json subs = Json::array();
  for (const auto& s : r.CurrentTask.SubTasks) {
    subs.push_back({{"DgId", s.DgId},
                    {"CurPos", s.CurPos},
                    {"EndPos", s.EndPos},
                    {"StartedEpoch", s.StartedEpoch},
                    {"EndEpoch", s.EndEpoch},
                    {"Aborted", s.Aborted}});
  }
  const auto& t = r.CurrentTask;
  json = Json{{"ScheduleMode", r.ScheduleMode},
              {"ScheduleBaseTime", r.ScheduleBaseTime},
              {"ExcludedDgs", r.ExcludedDgs},
              {"Policy", r.Policy},
              {"NextScheduleTime", r.NextScheduleTime},
              {"CurrentTask",
               {{"Running", t.Running},
                {"StartedEpoch", t.StartedEpoch},
                {"EndEpoch", t.EndEpoch},
                {"Policy", t.Policy},
                {"CurIdx", t.CurIdx},
                {"SubTasks", subs}}}};
}

// The mode is used as an index, 0 for "off" up to 5 for "monthly". The upper bound must grow
// together with the table; a number outside it gives an empty string.
std::string scheduleModeToString(int mode) {
  static const char* const names[] = {"off",   "continuously", "hourly",
                                      "daily", "weekly",       "monthly"};
  return mode >= 0 && mode <= 5 ? names[mode] : "";
}
// Only 1 and 2 have names. Any other number, 0 included, gives an empty string.
std::string policyToString(int policy) {
  if (policy == 1) return "stop_on_error";
  if (policy == 2) return "auto_fix";
  return "";
}
std::string timeToString(int64_t seconds) {
  // Without this test an unset time would be shown as the start of 1970.
  return seconds == 0 ? "" : zvoutput::TimeText(seconds);
}

// The order of the tests matters. An aborted sub-task may also have start and end times, so
// Aborted is looked at first; after that the two times tell pending, running and finished apart.
std::string SubTaskStatus(const CCSubTask& s) {
  if (s.Aborted) return "Aborted";
  if (s.StartedEpoch == 0 && s.EndEpoch == 0) return "Pending";
  if (s.StartedEpoch > 0 && s.EndEpoch == 0) {
    // A sub-task that has not learnt its end position yet shows no progress.
    double pct = s.EndPos == 0 ? 0.0 : double(s.CurPos) * 100 / double(s.EndPos);
    // The division is done in double, so fractions survive: position 1 of 3 gives 33.33, and 50 of
    // 200 gives 25.00.
    return fmt::format("Checking (progress: {:.2f}%)", pct);
  }
  return "Completed";
}

void PrintCCResult(cli::Command&, const CCResult& r) {
  std::string text = LabelLine("Schedule Mode:", r.ScheduleMode) +
                     LabelLine("Schedule Base:", timeToString(r.ScheduleBaseTime)) +
                     LabelLine("Excluded DGs:", ListText(r.ExcludedDgs)) +
                     LabelLine("Policy:", r.Policy) +
                     LabelLine("Next Schedule:", timeToString(r.NextScheduleTime));
  // Sub-tasks are printed only while a check is running. The JSON output has no such condition and
  // carries them in either case.
  if (r.CurrentTask.Running) {
    text += fmt::format("{:<20}{} DG(s)\n", "Current Task:", r.CurrentTask.SubTasks.size());
    for (const auto& s : r.CurrentTask.SubTasks) {
      // An empty string padded to 20 columns puts these lines under the value of "Current Task:",
      // whose label is padded to the same width.
      text += fmt::format("{:<20}-DG{}: {}\n", "", s.DgId, SubTaskStatus(s));
      text += fmt::format("{:<20}\tStart Time: {}\n", "", timeToString(s.StartedEpoch));
      text += fmt::format("{:<20}\tEnd Time: {}\n", "", timeToString(s.EndEpoch));
    }
  }
  fmt::print(stdout, "{}", text);
}

// Copies the reply into the record that both output forms share. Mode and policy become names
// here, so the JSON shows the same names as the text.
Error DescribeConsistencyCheckRun(cli::Command& cmd, const cli::Args&) {
  zvapi::CCDescribeReply reply;
  Error err = CallService(&zvapi::ZolvaAPI::StubInterface::CCDescribe, zvapi::Void(), &reply);
  if (err) return Fail(cmd, err);
  CCResult r;
  r.ScheduleMode = scheduleModeToString(reply.schedule_mode());
  r.ScheduleBaseTime = reply.schedule_base_epoch();
  r.ExcludedDgs.assign(reply.excluded_dgs().begin(), reply.excluded_dgs().end());
  r.Policy = policyToString(reply.cc_policy());
  r.NextScheduleTime = reply.next_schedule_epoch();
  const auto& t = reply.cur_task();
  // The values are matched to the fields of CCTask by position, so the struct and this list must
  // change together. The final {} leaves SubTasks empty for the loop below to fill.
  r.CurrentTask = {t.running(), t.started_epoch(), t.end_epoch(), t.policy(), t.cur_idx(), {}};
  for (const auto& s : t.sub_tasks()) {
    r.CurrentTask.SubTasks.push_back(
        {s.dg_id(), s.cur_pos(), s.end_pos(), s.started_epoch(), s.end_epoch(), s.aborted()});
  }
  zvoutput::OutputCommandResult(cmd, Error(), r, PrintCCResult);
  return Error();
}

}  // namespace

std::unique_ptr<cli::Command> NewDescribeConsistencyCheckCmd() {
  auto cmd = std::make_unique<cli::Command>(cli::CommandSpec{
      .use = "consistency_check",
      .aliases = {"cc"},
      .short_text = "Describe consistency check information",
      .long_text = "Describe consistency check information",
      .example = "  # Describe the consistency check\n"
                 "    zolvactl describe cc",
  });
  cmd->run = DescribeConsistencyCheckRun;
  return cmd;
}

}  // namespace zolvactl::cmd
