// describe drive_group <DG_ID>
#include "zolvactl/client/client.h"
#include "zolvactl/cmd/call.h"
#include "zolvactl/cmd/describe/describe.h"
#include "zolvactl/cmd/describe/labels.h"
#include "zolvactl/cmd/id_completion.h"
#include "zolvactl/mdutil/md_config.h"
#include "zolvactl/mdutil/md_info.h"
#include "zolvactl/output/size_time_text.h"
#include "zolvactl/output/state_text.h"
#include "zolvactl/utils/args.h"
#include "zolvactl/utils/numbers.h"

namespace zolvactl::cmd {
namespace {

// Filled from one of two sources. For an imported group Free, Progress, Status and Attrs keep
// their defaults, so the output shows 0 or empty there.
struct DriveGroupDescribeResult {
  int32_t DgId = 0;
  std::string Mode;
  uint64_t Capacity = 0, Free = 0, Used = 0;
  std::string State, Progress, Status;
  std::vector<int32_t> PdIds;
  int32_t NumOfVds = 0;
  std::map<std::string, std::string> Attrs;
};

void to_json(zvoutput::Json& json, const DriveGroupDescribeResult& r) {
  json = zvoutput::Json{{"DgId", r.DgId},         {"Mode", r.Mode},     {"Capacity", r.Capacity},
                        {"Free", r.Free},         {"Used", r.Used},     {"State", r.State},
                        {"Progress", r.Progress}, {"Status", r.Status}, {"PdIds", r.PdIds},
                        {"NumOfVds", r.NumOfVds}, {"Attrs", r.Attrs}};
}

void PrintDriveGroupDescribeResult(cli::Command&, const DriveGroupDescribeResult& r) {
  std::string state = r.State;
  // Progress and status are added in parentheses after the state, and only when there is progress
  // to show; a status without progress is not printed.
  if (!r.Progress.empty()) state += " (" + r.Progress + " " + r.Status + ")";
  std::string text = LabelLine("DG ID:", std::to_string(r.DgId)) + LabelLine("Mode:", r.Mode) +
                     LabelLine("Capacity:", zvoutput::ExactSizeText(r.Capacity)) +
                     LabelLine("Free Space:", zvoutput::ExactSizeText(r.Free)) +
                     LabelLine("Used Space:", zvoutput::ExactSizeText(r.Used)) +
                     LabelLine("State:", state) + LabelLine("PD IDs:", ListText(r.PdIds)) +
                     LabelLine("Number of VDs:", std::to_string(r.NumOfVds)) +
                     LabelLine("Attributes:", "") + MapLines(r.Attrs);
  fmt::print(stdout, "{}", text);
}

// Groups up to 3 are described by the service, higher ones from the metadata configuration loaded
// through mdutil. Both branches fill the same record, so printing does not depend on the source.
Error DescribeDriveGroupRun(cli::Command& cmd, const cli::Args& args) {
  // Exactly one id is taken, with no ranges or lists, unlike in the delete command.
  if (auto msg = common::ExactArgs(args, 1); !msg.empty()) {
    return Fail(cmd, zvoutput::SyntaxError("{}", msg));
  }
  auto parsed = ParseInt(args[0], 4);
  if (parsed.err) {
    return Fail(
        cmd, zvoutput::SyntaxError("Specified DG ID incorrect format: {}", parsed.err.message()));
  }
  int32_t dg_id = int32_t(parsed.value);
  DriveGroupDescribeResult r;
  if (dg_id <= 3) {
    zvapi::DriveGroupDescribeRequest request;
    request.set_dg_id(dg_id);
    zvapi::DriveGroupDescribeReply reply;
    Error err = CallService(&zvapi::ZolvaAPI::StubInterface::DriveGroupDescribe, request, &reply);
    if (err) return Fail(cmd, err);
    const auto& dg = reply.drive_group();
    // One call yields the state, progress and status texts, which are copied into the record
    // below.
    auto state = zvoutput::GetDGIState(dg);
    // The values are matched to the fields by position, and Free comes before Used. Sizes arrive
    // as counts of 4096-byte blocks and are stored in bytes: 262144 blocks become 1073741824.
    r = {dg.dg_id(),
         ModeStr(dg),
         dg.block_num() * 4096,
         dg.free_block_num() * 4096,
         dg.used_block_num() * 4096,
         state.state,
         state.progress,
         state.status,
         std::vector<int32_t>(dg.pd_ids().begin(), dg.pd_ids().end()),
         dg.vd_num(),
         std::map<std::string, std::string>(dg.attrs().begin(), dg.attrs().end())};
  } else {
    // The iterator `dg` points into `loaded.config`, so `loaded` must stay alive for as long as
    // `dg` is used.
    auto loaded = mdutil::LoadMDConfig();
    auto dg = loaded.config.dg_map().find(uint32_t(dg_id));
    // A load error and an id missing from the map both end here with the same message. The check
    // must come before `dg` is dereferenced.
    if (loaded.err || dg == loaded.config.dg_map().end()) {
      // Printed through PrintCommandResult and not through Fail, so that the result line can carry
      // the name of the group.
      return zvoutput::PrintCommandResult(
          cmd, Error::Plain(fmt::format("DG{} does not exist", dg_id)), "DG{}", dg_id);
    }
    r.DgId = dg_id;
    r.Mode = dg->second.mode();
    // The whole capacity counts as used, and Free stays 0. The value is taken as it is, without
    // the factor 4096 of the other branch.
    r.Capacity = r.Used = dg->second.capacity();
    r.State = mdutil::GetDGState(dg->second);
    // Only the drive ids are kept; the GUID stored with each is not part of the output.
    for (const auto& [pd, guid] : dg->second.pds()) r.PdIds.push_back(pd);
    r.NumOfVds = int32_t(dg->second.vds_size());
  }
  // Both branches meet here, so a field added to the record has to be considered in each of them.
  zvoutput::OutputCommandResult(cmd, Error(), r, PrintDriveGroupDescribeResult);
  return Error();
}

}  // namespace

std::unique_ptr<cli::Command> NewDescribeDriveGroupCmd() {
  auto cmd = std::make_unique<cli::Command>(cli::CommandSpec{
      .use = "drive_group <DG_ID>",
      .aliases = {"dg"},
      .short_text = "Describe drive group information",
      .long_text = "Describe drive group information",
      .example = "  # Describe DG0\n"
                 "    zolvactl describe dg 0",
  });
  cmd->run = DescribeDriveGroupRun;
  cmd->complete = [](cli::Command&, const cli::Args& args, const std::string& typed) {
    // The lookup function itself is passed, not its result as in the delete commands, so
    // CompleteFirstId makes the call.
    return CompleteFirstId(client::GetExistDGIDs, args, typed);
  };
  return cmd;
}

}  // namespace zolvactl::cmd
