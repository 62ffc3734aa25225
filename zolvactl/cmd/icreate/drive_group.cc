// icreate drive_group: choose the RAID mode and the free physical drives (no hot spare),
// confirm, create.
#include <cstdio>
#include <map>
#include <vector>

#include "zolvactl/client/client.h"
#include "zolvactl/cmd/call.h"
#include "zolvactl/cmd/icreate/icreate.h"
#include "zolvactl/cmd/icreate/wizard.h"

namespace zolvactl::cmd {
namespace {

// The mode table; std::map keeps the names sorted as texts (RAID0, RAID1, RAID10, RAID5, RAID6).
const std::map<std::string, zvapi::DriveGroupMode>& ModeMap() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const std::map<std::string, zvapi::DriveGroupMode> m = {{"RAID0", zvapi::DGM_RAID0},
                                                                 {"RAID1", zvapi::DGM_RAID1},
                                                                 {"RAID10", zvapi::DGM_RAID10},
                                                                 {"RAID5", zvapi::DGM_RAID5},
                                                                 {"RAID6", zvapi::DGM_RAID6}};
  return m;
}

// Offers the names of the mode table and hands back the chosen one. `mode` is left as it was when
// the prompt fails.
Error SelectRAIDMode(std::string& mode) {
  std::vector<std::string> names;
  for (const auto& [name, value] : ModeMap()) names.push_back(name);
  size_t chosen = 0;
  if (Error err = icreate::Prompts().Select("Drive group RAID mode:", names, chosen)) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return err;
  }
  // The prompt answers with a position in `names`, not with a text: 2 stands for RAID10, because
  // the sorted order puts it before RAID5.
  mode = names[chosen];
  return Error();
}

// Asks the service for the drives, offers those that may join a group, and appends the IDs of the
// chosen ones to `ids`. Nothing is appended on an error.
Error SelectPhysicalDrives(std::vector<uint32_t>& ids) {
  zvapi::PhysicalDriveListRequest request;
  request.set_dg_id(-1);
  request.set_all(false);
  request.set_free(true);
  zvapi::PhysicalDriveListReply reply;
  if (Error err =
          CallService(&zvapi::ZolvaAPI::StubInterface::PhysicalDriveList, request, &reply)) {
    std::fprintf(stderr, "List physical drive failed: %s\n", err.message().c_str());
    return err;
  }
  // Points into `reply`, which must stay alive and unchanged until the IDs are copied. `offered`
  // and `options` grow together, so an index from the prompt fits both.
  std::vector<const zvapi::PhysicalDriveAbstract*> offered;
  std::vector<std::string> options;
  for (const auto& pd : reply.physical_drives()) {
    // The reply is filtered once more, although the request already asks for free drives.
    if (!client::FreeToJoinGroup(pd)) continue;
    offered.push_back(&pd);
    options.push_back(icreate::PhysicalDriveOption(pd));
  }
  std::vector<size_t> chosen;
  if (Error err =
          icreate::Prompts().MultiSelect("Choose one or more physical drives:", options, chosen)) {
    std::fprintf(stdout, "%s\n", err.message().c_str());
    std::fflush(stdout);
    return err;
  }
  // Translates positions to IDs. If PD0 is filtered out and PD3 and PD5 are offered, position 1
  // means PD5, so the index must not be used on the reply itself.
  for (size_t i : chosen) ids.push_back(offered[i]->pd_id());
  return Error();
}

// An interrupted or failed prompt counts as a no: the message is printed and the caller cancels.
bool DriveGroupCreateConfirm() {
  bool yes = false;
  if (Error err = icreate::Prompts().Confirm("Create new drive group now?", yes)) {
    std::fprintf(stdout, "%s\n", err.message().c_str());
    std::fflush(stdout);
    return false;
  }
  return yes;
}

// Runs the questions in order and sends the create request after a yes. Up to that point the
// service has been asked for a list and nothing has been changed.
Error ICreateDriveGroupRun(cli::Command& cmd, const cli::Args&) {
  std::string mode;
  std::vector<uint32_t> ids;
  Error err = SelectRAIDMode(mode);
  // Skipped when the mode question failed, so an interrupt there ends the wizard at once. Both
  // failures share the exit below.
  if (!err) err = SelectPhysicalDrives(ids);
  if (err) return zvoutput::PrintSyntaxError(cmd, "{}", err.message());
  // Asked also when no drive was chosen (none may be free): the service judges the request.
  if (!DriveGroupCreateConfirm()) {
    return zvoutput::PrintOperationCanceled(cmd, "operation canceled");
  }
  zvapi::DriveGroupCreateRequest request;
  for (uint32_t id : ids) request.add_pd_ids(id);
  // `at` finds an entry here because `mode` was taken from the keys of this same map.
  request.set_mode(ModeMap().at(mode));
  request.set_init_type(zvapi::DGIT_DEFAULT);
  zvapi::DriveGroupCreateReply reply;
  if (Error e = CallService(&zvapi::ZolvaAPI::StubInterface::DriveGroupCreate, request, &reply)) {
    return zvoutput::PrintCommandResultName(cmd, e, "");
  }
  // The number of the new group comes from the reply; the wizard does not ask for one.
  zvoutput::PrintCommandResult(cmd, Error(), "DG{}", reply.dg_id());
  return Error();
}

}  // namespace

std::unique_ptr<cli::Command> NewICreateDriveGroupCmd() {
  auto cmd = std::make_unique<cli::Command>(cli::CommandSpec{
      .use = "drive_group",
      .aliases = {"dg"},
      .short_text = "Create a drive group with interactive mode",
      .long_text = "Create a drive group with interactive mode",
  });
  cmd->run = ICreateDriveGroupRun;
  return cmd;
}

}  // namespace zolvactl::cmd
