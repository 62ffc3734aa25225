// edit physical_drive <PD_ID> <Attribute> <Value>
#include "zolvactl/client/client.h"
#include "zolvactl/cmd/call.h"
#include "zolvactl/cmd/edit/edit.h"
#include "zolvactl/utils/args.h"
#include "zolvactl/utils/text.h"
#include "zolvaserver/ondisk/pd_id.h"

namespace zolvactl::cmd {
namespace {

// Outcome of the series of calls. Each ID that was sent lands in exactly one of the two lists, and
// both keep the order of the calls.
struct EditPhysicalDriveResult {
  std::vector<uint32_t> SuccessfulPdIds;
  std::vector<zvoutput::FailedIdStatus> FailedPdIds;
};
// The keys of the JSON output are spelled like the fields, so renaming a key changes what scripts
// read. Both keys are written even when a list is empty.
void to_json(zvoutput::Json& json, const EditPhysicalDriveResult& r) {
  json = zvoutput::Json{{"SuccessfulPdIds", r.SuccessfulPdIds}, {"FailedPdIds", r.FailedPdIds}};
}

// Text form of the result. Successes come first, so a mixed result is not in call order: with
// drives 0, 1 and 2 where 1 fails, the lines are PD0, PD2, PD1.
void PrintEditPhysicalDriveResult(cli::Command& cmd, const EditPhysicalDriveResult& r) {
  for (uint32_t id : r.SuccessfulPdIds) zvoutput::PrintCommandResult(cmd, Error(), "PD{}", id);
  for (const auto& f : r.FailedPdIds) {
    zvoutput::PrintCommandResult(cmd, Error::Status(f.ErrorCode, f.ErrorMessage), "PD{}", f.Id);
  }
}

// Checks all the words first and calls the service afterwards, so a syntax error leaves every
// drive untouched. After that each drive is edited by its own call, and one failure does not stop
// the others.
Error EditPhysicalDriveRun(cli::Command& cmd, const cli::Args& args) {
  if (auto msg = common::MinArgs(args, 3); !msg.empty()) {
    return Fail(cmd, zvoutput::SyntaxError("{}", msg));
  }
  auto pd_ids = common::ExpandRangeIdList(args[0], 0, zolva::kMaxPdId);
  if (pd_ids.err) {
    return Fail(
        cmd, zvoutput::SyntaxError("Specified PD ID incorrect format: {}", pd_ids.err.message()));
  }
  auto table = PhysicalDriveAttrTable();
  // Puts the IDs of the present drive groups in place of "<DG_ID>". Without this step a hot spare
  // value such as 0 would be compared with the placeholder itself.
  common::ReplaceExistIDs(table, client::GetExistDGIDs(), {});
  const std::string& attr = args[1];
  std::string value = args[2];
  // The hot spare value may span several words, so the list is read from the third word to the
  // end: `hotspare 0-1 2` gives the IDs 0, 1 and 2.
  if (attr == "hotspare") {
    auto dg_ids = common::ExpandRangeIdListArgs(cli::Args(args.begin() + 2, args.end()), 0, 3);
    // `none` and `global` are no ID lists and end up here, where the table decides. The parse
    // error itself is not reported; a word that is neither a list nor a keyword gets the table's
    // message.
    if (dg_ids.err) {
      if (auto msg = common::CheckValidAttr(table, {attr, value}); !msg.empty()) {
        return Fail(cmd, zvoutput::SyntaxError("{}", msg));
      }
    } else {
      std::vector<std::string> texts;
      for (uint32_t id : dg_ids.ids) {
        texts.push_back(std::to_string(id));
        // Each ID is looked up alone because the table holds single values; a joined text like
        // "0,1" would have to be an entry of its own.
        if (auto msg = common::CheckValidAttr(table, {attr, texts.back()}); !msg.empty()) {
          return Fail(cmd, zvoutput::SyntaxError("{}", msg));
        }
      }
      // The service gets one normalised text whatever way the list was typed: `0-1 2` is sent as
      // "0,1,2".
      value = Join(texts, ",");
    }
  } else if (auto msg = common::CheckValidAttr(table, {attr, value}); !msg.empty()) {
    return Fail(cmd, zvoutput::SyntaxError("{}", msg));
  }

  // One deadline covers the whole series of calls.
  auto deadline = std::chrono::system_clock::now() + client::kCallTimeout;
  EditPhysicalDriveResult r;
  for (uint32_t id : pd_ids.ids) {
    zvapi::PhysicalDriveEditRequest request;
    request.set_pd_id(int32_t(id));
    request.set_attr(attr);
    request.set_val(value);
    zvapi::PhysicalDriveEditReply reply;
    // A gRPC client context serves a single call, so each pass makes a new one. The deadline is a
    // fixed point in time, so a later drive has just the time that the earlier ones left.
    grpc::ClientContext context;
    context.set_deadline(deadline);
    Error err =
        CallService(&zvapi::ZolvaAPI::StubInterface::PhysicalDriveEdit, request, &reply, &context);
    // A failed call is recorded with its code and message and the loop goes on, also when the
    // shared deadline has passed; the remaining drives are then reported as failed one by one.
    if (err) {
      auto [code, message] = zvoutput::ExtractCodeMessage(err);
      r.FailedPdIds.push_back({id, code, message});
    } else {
      r.SuccessfulPdIds.push_back(id);
    }
  }
  // One failed drive is enough for the partial error, and the same error is given when all of them
  // failed. The lists tell the two apart.
  Error outcome =
      r.FailedPdIds.empty() ? Error() : zvoutput::CommandPartialError("Failed to edit some PDs.");
  zvoutput::OutputCommandResult(cmd, outcome, r, PrintEditPhysicalDriveResult);
  return outcome;
}

}  // namespace

// Single source for the value check, the completion and the help text. A new attribute added here
// reaches all three; the help text is built from the table with "<DG_ID>" still in it.
common::AttrTable PhysicalDriveAttrTable() {
  return {
      {"marker", {"offline", "online", "bad", "good"}},
      {"hotspare", {"none", "global", "<DG_ID>"}},
      {"locating", {"start", "stop"}},
  };
}

std::unique_ptr<cli::Command> NewEditPhysicalDriveCmd() {
  auto cmd = std::make_unique<cli::Command>(cli::CommandSpec{
      .use = "physical_drive <PD_ID> <Attribute> <Value>",
      .aliases = {"pd"},
      .short_text = "Edit physical drive setting",
      .long_text = "Edit physical drive setting",
      .example = "  # Manually mark PD0 state to offline\n"
                 "    zolvactl edit pd 0 marker offline\n\n"
                 "  # Manually mark PD0 a bad drive\n"
                 "    zolvactl edit pd 0 marker bad\n\n"
                 "  # Set PD0 as a global hostspare\n"
                 "    zolvactl edit pd 0 hotspare global\n\n"
                 "  # Set PD0 as the hotspare for DG0, DG1 and DG2\n"
                 "    zolvactl edit pd 0 hotspare 0-1 2\n\n"
                 "  # Start locating PD0\n"
                 "    zolvactl edit pd 0 locating start\n" +
                 common::GenerateValidAttrStr(PhysicalDriveAttrTable()),
  });
  cmd->run = EditPhysicalDriveRun;
  // Completes the drive ID first, then the attribute and its value. The empty case has to return
  // early, since the code below skips the first word.
  cmd->complete = [](cli::Command&, const cli::Args& args, const std::string& typed) {
    if (args.empty()) {
      return Completion{common::GetAllMatchedPrefix(client::GetExistPDIDs(), typed),
                        kCompNoFileComp};
    }
    auto table = PhysicalDriveAttrTable();
    common::ReplaceExistIDs(table, client::GetExistDGIDs(), {});
    // The drive ID is dropped because the table knows attributes and values only: after `edit pd 0
    // hotspare`, the words {"0", "hotspare"} become {"hotspare"}.
    return common::CompleteValidAttr(table, cli::Args(args.begin() + 1, args.end()), typed);
  };
  return cmd;
}

}  // namespace zolvactl::cmd
