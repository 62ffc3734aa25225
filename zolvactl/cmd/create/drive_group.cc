// create drive_group <Mode> <PD_ID>...
#include "zolvactl/client/client.h"
#include "zolvactl/cmd/call.h"
#include "zolvactl/cmd/create/create.h"
#include "zolvactl/output/progress_dots.h"
#include "zolvactl/utils/args.h"

namespace zolvactl::cmd {
namespace {

struct DriveGroupCreateResult {
  uint32_t DgId = 0;
};
void to_json(zvoutput::Json& json, const DriveGroupCreateResult& r) {
  json = zvoutput::Json{{"DgId", r.DgId}};
}

// The text form of the result, for example "DG3"; to_json gives the same id under the key DgId.
void PrintDriveGroupCreateResult(cli::Command& cmd, const DriveGroupCreateResult& r) {
  zvoutput::PrintCommandResult(cmd, Error(), "DG{}", r.DgId);
}

// Checks every argument before the request is built, so a wrong mode, flag or id ends the command
// without a call to the service. Each failure goes through Fail, which prints the result line and
// hands the error back.
Error CreateDriveGroupRun(cli::Command& cmd, const cli::Args& args) {
  // Two arguments are the mode and at least one drive. How many drives a mode needs is not checked
  // here.
  if (auto msg = common::MinArgs(args, 2); !msg.empty()) {
    return Fail(cmd, zvoutput::SyntaxError("{}", msg));
  }
  auto mode = DriveGroupModeOf(args[0]);
  if (!mode) return Fail(cmd, zvoutput::SyntaxError("Unsupported DG mode {}", args[0]));
  // Each flag counts as 0 or 1, so the sum shows how many were given: -b with -z makes 2 and is
  // refused, while one flag or none passes.
  int init_flags = int(cmd.GetBool("background-init")) + int(cmd.GetBool("foreground-init")) +
                   int(cmd.GetBool("force-clean"));
  if (init_flags > 1) {
    return Fail(cmd, zvoutput::SyntaxError("Invalid init flag: -b -z -f are mutually exclusive"));
  }
  // The first argument is the mode, so the ids start at the second, which the check for two
  // arguments guarantees. Ranges are expanded within 0 to 31: "0-2 5" becomes 0, 1, 2 and 5.
  auto ids = common::ExpandRangeIdListArgs(cli::Args(args.begin() + 1, args.end()), 0, 31);
  if (ids.err) {
    return Fail(cmd, zvoutput::SyntaxError("Specified PD ID incorrect: {}", ids.err.message()));
  }
  zvapi::DriveGroupCreateRequest request;
  for (uint32_t id : ids.ids) request.add_pd_ids(id);
  request.set_mode(*mode);
  // At most one of the flags is set by now, so the order of the tests does not matter; with none
  // the type is DGIT_DEFAULT.
  request.set_init_type(cmd.GetBool("background-init")   ? zvapi::DGIT_BACKGROUND
                        : cmd.GetBool("foreground-init") ? zvapi::DGIT_FOREGROUND
                        : cmd.GetBool("force-clean")     ? zvapi::DGIT_FORCE_CLEAN
                                                         : zvapi::DGIT_DEFAULT);
  request.set_is_nqn(false);
  zvapi::DriveGroupCreateReply reply;
  zvoutput::ProgressDots dots(cmd.GetBool("quiet"));
  Error err = CallService(&zvapi::ZolvaAPI::StubInterface::DriveGroupCreate, request, &reply);
  // The dots end before either outcome is printed, so that they do not run into the result line.
  dots.Stop();
  if (err) return Fail(cmd, err);
  zvoutput::OutputCommandResult(cmd, Error(), DriveGroupCreateResult{uint32_t(reply.dg_id())},
                                PrintDriveGroupCreateResult);
  return Error();
}

}  // namespace

// Only the spellings in the table match, all capitals or all lower case: "raid5" is found, "Raid5"
// gives nothing and is reported as unsupported. A new mode needs both spellings here and an entry
// in the completion list below.
std::optional<zvapi::DriveGroupMode> DriveGroupModeOf(const std::string& text) {
  static const std::pair<const char*, zvapi::DriveGroupMode> modes[] = {
      {"RAID0", zvapi::DGM_RAID0}, {"RAID1", zvapi::DGM_RAID1},   {"RAID10", zvapi::DGM_RAID10},
      {"RAID5", zvapi::DGM_RAID5}, {"RAID6", zvapi::DGM_RAID6},   {"raid0", zvapi::DGM_RAID0},
      {"raid1", zvapi::DGM_RAID1}, {"raid10", zvapi::DGM_RAID10}, {"raid5", zvapi::DGM_RAID5},
      {"raid6", zvapi::DGM_RAID6},
  };
  for (const auto& [name, mode] : modes) {
    if (text == name) return mode;
  }
  return std::nullopt;
}

std::unique_ptr<cli::Command> NewCreateDriveGroupCmd() {
  auto cmd = std::make_unique<cli::Command>(cli::CommandSpec{
      .use = "drive_group <Mode> <PD_ID>...",
      .aliases = {"dg"},
      .short_text = "Create a drive group",
      .long_text = "Create a drive group.",
      .example = "  # Create a RAID10 DG with PD0 and PD1\n"
                 "    zolvactl create drive_group RAID10 0 1\n\n"
                 "  # Create a RAID5 DG with PD0, 1, 2 and 5\n"
                 "    zolvactl create drive_group RAID5 0 1 2 5\n"
                 "    or\n"
                 "    zolvactl create drive_group RAID5 0-2 5\n\n"
                 "Mode:\n"
                 "  RAID0, RAID1, RAID10, RAID5, RAID6",
  });
  cmd->flags().Bool("background-init", 'b', false, "Background initialization");
  cmd->flags().Bool("force-clean", 'f', false, "Ignore initialization(Danger)");
  cmd->flags().Bool("foreground-init", 'z', false, "Foreground initialization(Write Zeros)");
  cmd->flags().Bool("quiet", 'q', false, "Disable printing of dots");
  cmd->run = CreateDriveGroupRun;
  // The mode first, then the existing physical-drive ids not yet given.
  cmd->complete = [](cli::Command&, const cli::Args& args, const std::string& typed) {
    Completion answer;
    // No earlier argument means that the mode is being typed. Only the capital spellings are
    // offered, though the command takes the lower-case ones too.
    if (args.empty()) {
      answer.candidates =
          common::GetAllMatchedPrefix({"RAID0", "RAID1", "RAID10", "RAID5", "RAID6"}, typed);
      answer.directive = kCompNoFileComp;
      return answer;
    }
    // The mode is skipped and the ids already on the line are taken out, so after "RAID5 0" PD0 is
    // not offered again.
    auto ids =
        common::RemoveExistArgs(client::GetExistPDIDs(), cli::Args(args.begin() + 1, args.end()));
    // The count is of the ids left before the typed prefix narrows them: with 1, 10 and 11 left
    // and "11" typed it is still 3, which selects kCompNoFileComp.
    answer.directive = ids.size() < 2 ? kCompNoSpace : kCompNoFileComp;
    answer.candidates = common::GetAllMatchedPrefix(ids, typed);
    return answer;
  };
  return cmd;
}

}  // namespace zolvactl::cmd
