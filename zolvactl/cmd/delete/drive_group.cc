// delete drive_group <DG_ID>...
#include "zolvactl/client/client.h"
#include "zolvactl/cmd/call.h"
#include "zolvactl/cmd/delete/delete.h"
#include "zolvactl/cmd/delete/results.h"
#include "zolvactl/cmd/id_completion.h"
#include "zolvactl/mdutil/md_config.h"
#include "zolvactl/utils/args.h"

namespace zolvactl::cmd {
namespace {

// Outcome per id. An id listed in FailedDgIds is left out of SuccessfulDgIds, so a caller can
// trust the first list without comparing it to the second.
struct DeleteDriveGroupResult {
  std::vector<uint32_t> SuccessfulDgIds;
  std::vector<zvoutput::FailedIdStatus> FailedDgIds;
};
void to_json(zvoutput::Json& json, const DeleteDriveGroupResult& r) {
  json = zvoutput::Json{{"SuccessfulDgIds", r.SuccessfulDgIds}, {"FailedDgIds", r.FailedDgIds}};
}

void PrintDeleteDriveGroupResult(cli::Command& cmd, const DeleteDriveGroupResult& r) {
  PrintIdResults(cmd, r.SuccessfulDgIds, r.FailedDgIds,
                 [](uint32_t id) { return fmt::format("DG{}", id); });
}

// Ids up to 3 travel together in one service request, while higher ids are deleted one at a time
// through mdutil. Both kinds of failure are merged into one list before anything is printed.
Error DeleteDriveGroupRun(cli::Command& cmd, const cli::Args& args) {
  if (auto msg = common::MinArgs(args, 1); !msg.empty()) {
    return Fail(cmd, zvoutput::SyntaxError("{}", msg));
  }
  auto ids = common::ExpandRangeIdListArgs(args, 0, 4);
  if (ids.err) {
    return Fail(cmd, zvoutput::SyntaxError("Specified DG ID incorrect: {}", ids.err.message()));
  }
  std::vector<uint32_t> native, imported;
  for (uint32_t id : ids.ids) (id <= 3 ? native : imported).push_back(id);
  DeleteDriveGroupResult r;
  // With only imported ids, as in `delete drive_group 4`, the service is not called at all.
  if (!native.empty()) {
    zvapi::DriveGroupDeleteRequest request;
    for (uint32_t id : native) request.add_dg_ids(int32_t(id));
    zvapi::DriveGroupDeleteReply reply;
    Error err = CallService(&zvapi::ZolvaAPI::StubInterface::DriveGroupDelete, request, &reply);
    // A call that fails as a whole ends the command here, before the loop below, so no imported
    // group has been touched yet.
    if (err) return Fail(cmd, err);
    // This replaces the whole list, so it has to come before the loop that appends the failures of
    // imported groups.
    r.FailedDgIds = FailedOf(reply.failed_dgs());
  }
  for (uint32_t id : imported) {
    // A failure is recorded and the loop goes on, so one bad group does not stop the rest.
    if (Error err = mdutil::DeleteDG(id)) {
      auto [code, message] = zvoutput::ExtractCodeMessage(err);
      r.FailedDgIds.push_back({id, code, message});
    }
  }
  // Success is found by elimination: an id counts as deleted when no failure names it. With ids 0,
  // 1 and 4 and a failure for 1, the list becomes 0, 4.
  for (uint32_t id : ids.ids) {
    bool failed = false;
    for (const auto& f : r.FailedDgIds) failed |= f.Id == id;
    if (!failed) r.SuccessfulDgIds.push_back(id);
  }
  Error outcome =
      r.FailedDgIds.empty() ? Error() : zvoutput::CommandPartialError("Failed to delete some DGs.");
  zvoutput::OutputCommandResult(cmd, outcome, r, PrintDeleteDriveGroupResult);
  return outcome;
}

}  // namespace

std::unique_ptr<cli::Command> NewDeleteDriveGroupCmd() {
  auto cmd = std::make_unique<cli::Command>(cli::CommandSpec{
      .use = "drive_group <DG_ID>...",
      .aliases = {"dg"},
      .short_text = "Delete a drive group",
      .long_text = "Delete a drive group",
      .example = "  # Delete DG0\n"
                 "    zolvactl delete drive_group 0\n\n"
                 "  # Delete DG0, DG1 and DG3\n"
                 "    zolvactl delete drive_group 0-1 3",
  });
  cmd->run = DeleteDriveGroupRun;
  cmd->complete = [](cli::Command&, const cli::Args& args, const std::string& typed) {
    return CompleteRemainingIds(client::GetExistDGIDs(), args, typed);
  };
  return cmd;
}

}  // namespace zolvactl::cmd
