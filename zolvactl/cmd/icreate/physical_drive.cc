// icreate physical_drive: choose NVMe devices, confirm, create.
#include "zolvactl/cmd/call.h"
#include "zolvactl/cmd/icreate/icreate.h"
#include "zolvactl/cmd/icreate/wizard.h"

namespace zolvactl::cmd {
namespace {

// The NQNs of the chosen unbound NVMe drives (of the flag's NUMA node unless it is -1).
Error SelectNVMeDrives(cli::Command& cmd, std::vector<std::string>& nqns) {
  zvapi::NVMeDriveListReply reply;
  if (Error err = CallService(&zvapi::ZolvaAPI::StubInterface::NVMeDriveList,
                              zvapi::NVMeDriveListRequest(), &reply)) {
    return err;
  }
  // The flag's default of -1 turns the filter below off.
  const int32_t numa = cmd.GetInt32("numa-node");
  // Points into `reply`, so the reply must outlive the prompt. Both lists are filled in step, and
  // position i in one is position i in the other.
  std::vector<const zvapi::NVMeDrive*> offered;
  std::vector<std::string> options;
  for (const auto& d : reply.nvme_drives()) {
    // Drives already bound are left out whatever the flag says. With `--numa-node 1` an unbound
    // drive of node 0 is skipped too; with -1 it is offered.
    if (d.binded() || (numa != -1 && d.numa_node() != numa)) continue;
    offered.push_back(&d);
    options.push_back(icreate::NVMeDriveOption(d));
  }
  // Ends before the prompt, so the user is not asked to choose from an empty list. The code is the
  // one for a cancelled operation.
  if (offered.empty()) return Error::Status(zvoutput::kCodeCanceled, "No available NVMe drives");
  std::vector<size_t> chosen;
  if (Error err =
          icreate::Prompts().MultiSelect("Choose one or more NVMe devices:", options, chosen)) {
    return err;
  }
  // Copies the names out, since `offered` is of no use once the reply is gone.
  for (size_t i : chosen) nqns.push_back(offered[i]->nqn());
  return Error();
}

Error PhysicalDriveCreateConfirm(bool& yes) {
  return icreate::Prompts().Confirm("Create new physical drive now?", yes);
}

// Chooses the drives, confirms, and creates them all with one request. The service reports on each
// drive separately, so the call can succeed while single drives fail.
Error ICreatePhysicalDriveRun(cli::Command& cmd, const cli::Args&) {
  std::vector<std::string> nqns;
  if (Error err = SelectNVMeDrives(cmd, nqns)) {
    return zvoutput::PrintCommandResultName(cmd, err, "");
  }
  bool yes = false;
  // Submitting the list with nothing ticked skips the confirmation and ends as cancelled, because
  // `yes` is still false.
  if (!nqns.empty()) {
    if (Error err = PhysicalDriveCreateConfirm(yes)) {
      return zvoutput::PrintCommandResultName(cmd, err, "");
    }
  }
  if (nqns.empty() || !yes) return zvoutput::PrintOperationCanceled(cmd, "operation canceled");

  zvapi::PhysicalDriveCreateRequest request;
  // The two repeated fields are parallel: each device gets one entry in both. Adding to one alone
  // would shift the pairs. The wizard asks for no drive ID and enters -1 for each.
  for (const auto& nqn : nqns) {
    request.add_nvme_devs(nqn);
    request.add_pd_ids(-1);
  }
  request.set_door_bell_forward(cmd.GetBool("dblfwd"));
  request.set_replace(false);
  zvapi::PhysicalDriveCreateReply reply;
  // An error here concerns the whole request; failures of single drives arrive in the reply and
  // are handled below.
  if (Error err =
          CallService(&zvapi::ZolvaAPI::StubInterface::PhysicalDriveCreate, request, &reply)) {
    return zvoutput::PrintCommandResultName(cmd, err, "");
  }
  bool some_failed = false;
  for (const auto& pd : reply.pds()) {
    // A failed drive is named by its GUID alone, a created one by its new ID as well.
    if (pd.code() != 0) {
      some_failed = true;
      zvoutput::PrintCommandResultName(cmd, Error::Status(uint32_t(pd.code()), pd.error_message()),
                                       pd.guid());
    } else {
      zvoutput::PrintCommandResult(cmd, Error(), "PD{} ({})", pd.pd_id(), pd.guid());
    }
  }
  // Closes the list with an overall error, so the command fails if even one drive did. With three
  // drives and one failure the output is two successes, one failure and this line.
  if (some_failed) {
    return zvoutput::PrintCommandResultName(
        cmd, zvoutput::CommandPartialError("Failed to create some PDs"), "");
  }
  return Error();
}

}  // namespace

std::unique_ptr<cli::Command> NewICreatePhysicalDriveCmd() {
  auto cmd = std::make_unique<cli::Command>(cli::CommandSpec{
      .use = "physical_drive",
      .aliases = {"pd"},
      .short_text = "Create physical drives with interactive mode",
      .long_text = "Create physical drives with interactive mode",
  });
  // The flag names must match the texts given to `GetBool` and `GetInt32` in the functions above;
  // the compiler does not check them.
  cmd->flags().Bool("dblfwd", 'f', false, "Door Bell Forwarding");
  cmd->flags().Int32("numa-node", 'n', -1, "Filter available NVMe drives by NUMA node");
  cmd->run = ICreatePhysicalDriveRun;
  return cmd;
}

}  // namespace zolvactl::cmd
