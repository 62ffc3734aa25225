// delete virtual_drive <DG_ID> <VD_ID>...
#include <algorithm>
#include <functional>

#include "zolvactl/client/client.h"
#include "zolvactl/cmd/call.h"
#include "zolvactl/cmd/delete/delete.h"
#include "zolvactl/cmd/delete/results.h"
#include "zolvactl/cmd/id_completion.h"
#include "zolvactl/utils/args.h"
#include "zolvactl/utils/numbers.h"

namespace zolvactl::cmd {
namespace {

// The group id is stored once for the whole result, since one command works on a single group. The
// printer needs it to write names such as DG0/VD5.
struct DeleteVirtualDriveResult {
  uint32_t DgId = 0;
  std::vector<uint32_t> SuccessfulVdIds;
  std::vector<zvoutput::FailedIdStatus> FailedVdIds;
};
void to_json(zvoutput::Json& json, const DeleteVirtualDriveResult& r) {
  json = zvoutput::Json{
      {"DgId", r.DgId}, {"SuccessfulVdIds", r.SuccessfulVdIds}, {"FailedVdIds", r.FailedVdIds}};
}

void PrintDeleteVirtualDriveResult(cli::Command& cmd, const DeleteVirtualDriveResult& r) {
  // The lambda holds `r` by reference, which is fine because it is used only while PrintIdResults
  // runs.
  PrintIdResults(cmd, r.SuccessfulVdIds, r.FailedVdIds,
                 [&](uint32_t id) { return fmt::format("DG{}/VD{}", r.DgId, id); });
}

// The first argument is the group, and the rest are virtual drive ids or ranges. The ids are
// sorted and sent in one request, and the reply is then split into deleted and refused drives.
Error DeleteVirtualDriveRun(cli::Command& cmd, const cli::Args& args) {
  // Two arguments are the minimum; the access to args[0] and the range starting at args.begin() +
  // 1 below rely on it.
  if (auto msg = common::MinArgs(args, 2); !msg.empty()) {
    return Fail(cmd, zvoutput::SyntaxError("{}", msg));
  }
  auto dg = ParseInt(args[0], 4);
  if (dg.err) {
    return Fail(cmd,
                zvoutput::SyntaxError("Specified DG ID incorrect format: {}", dg.err.message()));
  }
  // Groups above 3 are imported, and their virtual drives cannot be deleted singly. This test runs
  // before the drive ids are parsed, so `4 abc` is answered with this message and not with one
  // about "abc".
  if (dg.value > 3) {
    return Fail(cmd, zvoutput::GeneralError(
                         "Cannot delete imported VD(s). Please delete the DG directly."));
  }
  auto ids = common::ParseNonEmptyRangedStr2Uint32(cli::Args(args.begin() + 1, args.end()));
  if (ids.err) {
    return Fail(
        cmd, zvoutput::SyntaxError("Specified VD ID in incorrect format: {}", ids.err.message()));
  }
  // Only the last virtual drive of a group can go at each step, so the
  // highest ids are deleted first.
  std::sort(ids.ids.begin(), ids.ids.end(), std::greater<uint32_t>());
  zvapi::VirtualDriveDeleteRequest request;
  request.set_dg_id(uint32_t(dg.value));
  // A repeated field keeps the order in which values are added, so the sorted order reaches the
  // service: for the arguments `0 0-2 5` the ids are sent as 5, 2, 1, 0. Collecting them from the
  // unsorted arguments would lose that.
  for (uint32_t id : ids.ids) request.add_vd_ids(id);
  request.set_force(cmd.GetBool("force"));
  zvapi::VirtualDriveDeleteReply reply;
  Error err = CallService(&zvapi::ZolvaAPI::StubInterface::VirtualDriveDelete, request, &reply);
  if (err) return Fail(cmd, err);
  // The values follow the order of the struct's fields, so a field added to the struct must be
  // matched here.
  DeleteVirtualDriveResult r{uint32_t(dg.value),
                             client::FilterFailedIds(ids.ids, reply.failed_vds()),
                             FailedOf(reply.failed_vds())};
  // A refused drive does not undo the others: the command reports both lists and returns this
  // error if the second one is not empty.
  Error outcome =
      r.FailedVdIds.empty() ? Error() : zvoutput::CommandPartialError("Failed to delete some VDs.");
  zvoutput::OutputCommandResult(cmd, outcome, r, PrintDeleteVirtualDriveResult);
  return outcome;
}

}  // namespace

std::unique_ptr<cli::Command> NewDeleteVirtualDriveCmd() {
  auto cmd = std::make_unique<cli::Command>(cli::CommandSpec{
      .use = "virtual_drive <DG_ID> <VD_ID>...",
      .aliases = {"vd"},
      .short_text = "Delete a virtual drive",
      .long_text = "Delete a virtual drive",
      .example = "  # Delete VD0 of DG0\n"
                 "    zolvactl delete virtual_drive 0 0\n\n"
                 "  # Delete VD0, VD1, VD2 and VD5 of DG0\n"
                 "    zolvactl delete virtual_drive 0 0-2 5",
  });
  // Off unless given; the value is passed on in the request, and nothing is decided on it here.
  cmd->flags().Bool("force", 'f', false, "Delete VD forcibly");
  cmd->run = DeleteVirtualDriveRun;
  // The drive group first, then its virtual drives not yet given.
  cmd->complete = [](cli::Command&, const cli::Args& args, const std::string& typed) {
    return CompleteGroupThenVirtualDrives(args, typed, true);
  };
  return cmd;
}

}  // namespace zolvactl::cmd
