// list nvme_drive: the NVMe drives that can still become physical drives.
#include <algorithm>

#include "zolvactl/cmd/call.h"
#include "zolvactl/cmd/list/list.h"
#include "zolvactl/output/size_time_text.h"
#include "zolvactl/output/table.h"
#include "zolvactl/utils/event_l10n.h"
#include "zolvactl/utils/text.h"

namespace zolvactl::cmd {
namespace {

// One row of the result. ListNVMeDriveRun fills it by position, so the fields must keep the order
// of that braced list; two strings swapped here would still compile.
struct NVMeDrive {
  std::string DevPath, Model, NQN;
  int32_t Nsid = 0;
  uint64_t Capacity = 0;
  std::string Numa, Address;
};

// Capacity goes out as the plain number, whereas the table shows it through SizeText.
void to_json(zvoutput::Json& json, const NVMeDrive& d) {
  json = zvoutput::Json{{"DevPath", d.DevPath}, {"Model", d.Model},       {"NQN", d.NQN},
                        {"Nsid", d.Nsid},       {"Capacity", d.Capacity}, {"Numa", d.Numa},
                        {"Address", d.Address}};
}

// An empty list gives a notice on stderr and no table, so nothing is written to stdout from here.
void PrintListNVMeDriveResult(cli::Command&, const std::vector<NVMeDrive>& drives) {
  if (drives.empty()) {
    fmt::print(stderr, "No NVMe drives can be listed\n");
    return;
  }
  zvoutput::Table table{
      {"Device Path", "Model", "NQN/WWID", "NSID", "Capacity", "Numa Node", "Address"}, {}};
  // The longest NQN, in bytes, is measured while the rows are added and handed to PrintTable with
  // them.
  size_t width = 0;
  for (const auto& d : drives) {
    width = std::max(width, d.NQN.size());
    table.rows.push_back({d.DevPath, d.Model, d.NQN, std::to_string(d.Nsid),
                          zvoutput::SizeText(d.Capacity), d.Numa, d.Address});
  }
  zvoutput::PrintTable(table, int(width), false);
}

Error ListNVMeDriveRun(cli::Command& cmd, const cli::Args& args) {
  if (!args.empty()) return Fail(cmd, zvoutput::SyntaxError("Requires no argument"));
  int32_t numa = cmd.GetInt32("numa-node");
  zvapi::NVMeDriveListReply reply;
  Error err = CallService(&zvapi::ZolvaAPI::StubInterface::NVMeDriveList,
                          zvapi::NVMeDriveListRequest(), &reply);
  if (err) return Fail(cmd, err);
  std::vector<NVMeDrive> drives;
  for (const auto& d : reply.nvme_drives()) {
    // The request carries no filter, so bound drives are dropped from the reply here.
    if (d.binded()) continue;
    // The default -1 turns the filter off, as does any negative number. With --numa-node=0 a drive
    // on node 1 is skipped, and so is one whose node is reported as -1.
    if (numa >= 0 && d.numa_node() != numa) continue;
    drives.push_back({d.dev_path(), TrimRightBlanks(d.model()), TrimRightBlanks(d.nqn()),
                      int32_t(d.nsid()), d.capacity(), zvutils::NumaNodeStr(d.numa_node()),
                      d.address()});
  }
  // Paths compare as text, so /dev/nvme10n1 comes before /dev/nvme2n1.
  std::stable_sort(drives.begin(), drives.end(),
                   [](const NVMeDrive& a, const NVMeDrive& b) { return a.DevPath < b.DevPath; });
  zvoutput::OutputCommandResult(cmd, Error(), drives, PrintListNVMeDriveResult);
  return Error();
}

}  // namespace

std::unique_ptr<cli::Command> NewListNVMeDriveCmd() {
  auto cmd = std::make_unique<cli::Command>(cli::CommandSpec{
      .use = "nvme_drive",
      .aliases = {"nd"},
      .short_text = "List NVMe drives",
      .long_text = "List NVMe drives",
      .example = "  # List NVMe drives on NUMA node 0\n"
                 "    zolvactl list nvme_drive --numa-node=0",
  });
  cmd->flags().Int32("numa-node", 'n', -1, "Filter by numa node");
  cmd->run = ListNVMeDriveRun;
  return cmd;
}

}  // namespace zolvactl::cmd
