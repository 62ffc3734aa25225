// delete physical_drive <PD_ID>...
#include "zolvactl/client/client.h"
#include "zolvactl/cmd/call.h"
#include "zolvactl/cmd/delete/delete.h"
#include "zolvactl/cmd/delete/results.h"
#include "zolvactl/cmd/id_completion.h"
#include "zolvactl/utils/args.h"
#include "zolvactl/utils/text.h"
#include "zolvaserver/ondisk/pd_id.h"

namespace zolvactl::cmd {
namespace {

constexpr uint32_t kLastPdId = zolva::kMaxPdId;
constexpr uint32_t kLastImportedPdId = 33;

// Both lists are filled from one reply: the ids the service refused, with code and message, and
// the requested ids that remain.
struct PhysicalDriveDeleteResult {
  std::vector<uint32_t> SuccessfulPdIds;
  std::vector<zvoutput::FailedIdStatus> FailedPdIds;
};
void to_json(zvoutput::Json& json, const PhysicalDriveDeleteResult& r) {
  json = zvoutput::Json{{"SuccessfulPdIds", r.SuccessfulPdIds}, {"FailedPdIds", r.FailedPdIds}};
}

void PrintPhysicalDriveDeleteResult(cli::Command& cmd, const PhysicalDriveDeleteResult& r) {
  PrintIdResults(cmd, r.SuccessfulPdIds, r.FailedPdIds,
                 [](uint32_t id) { return fmt::format("PD{}", id); });
}

// All checks on the ids come before the single service request, so a bad or imported id stops the
// command with nothing deleted. After the request, refusals are handled per id.
Error DeletePhysicalDriveRun(cli::Command& cmd, const cli::Args& args) {
  if (auto msg = common::MinArgs(args, 1); !msg.empty()) {
    return Fail(cmd, zvoutput::SyntaxError("{}", msg));
  }
  // Drives have the ids 0 to 31; 32 and 33 are imported drives, refused below with their own
  // text, so an id beyond them is reported against the drives' range.
  auto ids = common::ExpandRangeIdListArgs(args, 0, kLastImportedPdId, kLastPdId);
  if (ids.err) {
    return Fail(
        cmd, zvoutput::SyntaxError("Specified PD ID in incorrect format: {}", ids.err.message()));
  }
  // Imported ids are all gathered before the command fails, so the message can name each of them.
  // `delete physical_drive 1 32 33` reports "32,33", and drive 1 is not deleted either.
  std::vector<std::string> imported;
  for (uint32_t id : ids.ids) {
    if (id > kLastPdId) imported.push_back(std::to_string(id));
  }
  if (!imported.empty()) {
    return Fail(cmd, zvoutput::GeneralError(
                         "Cannot delete imported bootable PD: {}, please delete the DG directly.",
                         Join(imported, ",")));
  }
  zvapi::PhysicalDriveDeleteRequest request;
  for (uint32_t id : ids.ids) request.add_pd_ids(id);
  request.set_replace(false);
  zvapi::PhysicalDriveDeleteReply reply;
  Error err = CallService(&zvapi::ZolvaAPI::StubInterface::PhysicalDriveDelete, request, &reply);
  // Here the call itself failed, so the reply holds no result per id and is not read. Refusals of
  // single drives arrive in failed_pds of a call that succeeded.
  if (err) return Fail(cmd, err);
  // The refused ids are used twice: to take them out of the requested ids, and to keep their codes
  // and messages for the output.
  PhysicalDriveDeleteResult r{client::FilterFailedIds(ids.ids, reply.failed_pds()),
                              FailedOf(reply.failed_pds())};
  // One refused drive is enough to make the whole command return an error, even though the others
  // are gone. The same text is used when every drive was refused.
  Error outcome =
      r.FailedPdIds.empty() ? Error() : zvoutput::CommandPartialError("Failed to delete some PDs.");
  zvoutput::OutputCommandResult(cmd, outcome, r, PrintPhysicalDriveDeleteResult);
  return outcome;
}

}  // namespace

std::unique_ptr<cli::Command> NewDeletePhysicalDriveCmd() {
  auto cmd = std::make_unique<cli::Command>(cli::CommandSpec{
      .use = "physical_drive <PD_ID>...",
      .aliases = {"pd"},
      .short_text = "Delete a physical drive",
      .long_text = "Delete a physical drive",
      .example = "  # Delete PD0\n"
                 "    zolvactl delete physical_drive 0\n\n"
                 "  # Delete PD0, PD1, PD2 and PD5\n"
                 "    zolvactl delete physical_drive 0-2 5",
  });
  cmd->run = DeletePhysicalDriveRun;
  // The existing ids are fetched inside the lambda, so the lookup runs when completion is asked
  // for and not when the command is built. The ids already typed are passed along to be left out.
  cmd->complete = [](cli::Command&, const cli::Args& args, const std::string& typed) {
    return CompleteRemainingIds(client::GetExistPDIDs(), args, typed);
  };
  return cmd;
}

}  // namespace zolvactl::cmd
