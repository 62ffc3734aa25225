// list physical_drive: the service's physical drives and the imported md drives.
#include <algorithm>

#include "zolvactl/client/client.h"
#include "zolvactl/cmd/call.h"
#include "zolvactl/cmd/list/list.h"
#include "zolvactl/mdutil/md_config.h"
#include "zolvactl/mdutil/md_info.h"
#include "zolvactl/output/size_time_text.h"
#include "zolvactl/output/state_text.h"
#include "zolvactl/output/table.h"
#include "zolvactl/utils/text.h"

namespace zolvactl::cmd {
namespace {

// One row for both sources, service and md. Both fill it by position, so a change of field order
// must be made in both braced lists. DgId and SlotId are text because a drive may have neither,
// which IdOrNA turns into words.
struct PhysicalDrive {
  uint32_t PdId = 0;
  std::string DgId, Devpath, Guid, Model;
  uint64_t Capacity = 0;
  std::string SlotId, State, Progress, Status, Numa;
};

// Progress and Status stay separate keys here; the table joins them to the state.
void to_json(zvoutput::Json& json, const PhysicalDrive& d) {
  json = zvoutput::Json{{"PdId", d.PdId},     {"DgId", d.DgId},   {"Devpath", d.Devpath},
                        {"Guid", d.Guid},     {"Model", d.Model}, {"Capacity", d.Capacity},
                        {"SlotId", d.SlotId}, {"State", d.State}, {"Progress", d.Progress},
                        {"Status", d.Status}, {"Numa", d.Numa}};
}

void PrintListPhysicalDriveResult(cli::Command&, const std::vector<PhysicalDrive>& drives) {
  if (drives.empty()) {
    fmt::print(stderr, "No PDs can be listed\n");
    return;
  }
  zvoutput::Table table{{"PD ID", "DG ID", "Device Path", "NQN/WWID", "Model", "Capacity",
                         "Slot ID", "Numa Node", "State"},
                        {}};
  size_t width = 0;
  for (const auto& d : drives) {
    width = std::max(width, d.Guid.size());
    std::string state = d.State;
    // With State S, Progress P and Status 40% the cell reads "S (P 40%)". The md rows leave
    // Progress empty and show the state alone.
    if (!d.Progress.empty()) state += " (" + d.Progress + " " + d.Status + ")";
    table.rows.push_back({std::to_string(d.PdId), d.DgId, d.Devpath, d.Guid, d.Model,
                          zvoutput::SizeText(d.Capacity), d.SlotId, d.Numa, state});
  }
  zvoutput::PrintTable(table, int(width), false);
}

// Collects rows from two sources, the service for groups up to 3 and the md configuration, then
// sorts them into one list. The flags decide which source is read: --dg-id=5 skips the service,
// while --free or --locating skips the md part.
Error ListPhysicalDriveRun(cli::Command& cmd, const cli::Args& args) {
  if (!args.empty()) return Fail(cmd, zvoutput::SyntaxError("Requires no argument"));
  int32_t dg_id = cmd.GetInt32("dg-id");
  int32_t numa = cmd.GetInt32("numa-node");
  bool free = cmd.GetBool("free");
  bool locating = cmd.GetBool("locating");
  // A free drive belongs to no group, so the two filters contradict each other and are refused
  // before any call.
  if (free && dg_id != -1) {
    return Fail(cmd, zvoutput::SyntaxError("Cannot specify DG when listing free PDs"));
  }
  // True when neither a group nor --free narrows the request. --locating and --numa-node do not
  // count, as they are applied to the reply below.
  bool all = !(dg_id != -1 || free);

  std::vector<PhysicalDrive> drives;
  // Group IDs above 3 belong to the md configuration, so the service is not asked for them. The
  // default -1 passes this test, and thus a plain listing does ask it.
  if (dg_id < 4) {
    zvapi::PhysicalDriveListRequest request;
    request.set_dg_id(dg_id);
    request.set_all(all);
    request.set_free(free);
    zvapi::PhysicalDriveListReply reply;
    Error err = CallService(&zvapi::ZolvaAPI::StubInterface::PhysicalDriveList, request, &reply);
    if (err) return Fail(cmd, err);
    for (const auto& pd : reply.physical_drives()) {
      // The reply is filtered again even though the request already carries the free flag: a drive
      // must also pass FreeToJoinGroup to be listed.
      if (free && !client::FreeToJoinGroup(pd)) continue;
      if (locating && !pd.is_locating()) continue;
      if (numa >= 0 && pd.numa_node() != numa) continue;
      auto state = zvoutput::GetPDAState(pd);
      // Capacity is held in bytes: 1000 sectors become 512000. A negative node is shown as N/A.
      drives.push_back({pd.pd_id(), IdOrNA(pd.dg_id()), pd.devpath(), TrimRightBlanks(pd.guid()),
                        TrimRightBlanks(pd.model()), pd.sector_num() * 512, IdOrNA(pd.slot_id()),
                        state.state, state.progress, state.status,
                        pd.numa_node() < 0 ? "N/A" : std::to_string(pd.numa_node())});
    }
  }
  if (!free && !locating) {
    auto loaded = mdutil::LoadMDConfig();
    // A failed load ends the command, and the service rows already collected are not printed.
    if (loaded.err) return Fail(cmd, zvoutput::GeneralError("Failed to load MD config"));
    const auto& md = loaded.config;
    // An md group asked for by number must exist, otherwise the user would get an empty list
    // instead of an error. Groups 0 to 3 are not tested here, as the service has already answered
    // for them.
    if (dg_id > 3 && !md.dg_map().contains(uint32_t(dg_id))) {
      return Fail(cmd, zvoutput::NonExistError("DG{} not found", dg_id));
    }
    for (const auto& [id, pd] : md.pd_map()) {
      if (dg_id != -1 && pd.dg_id() != dg_id) continue;
      // The trimmed text is used for the state lookup, the device path lookup and the output
      // alike, so padding in the stored value cannot make them differ.
      std::string guid = TrimSpace(pd.guid());
      std::string state;
      auto dg = md.dg_map().find(uint32_t(pd.dg_id()));
      // A drive whose group is missing from the configuration has no state there.
      state = dg == md.dg_map().end() ? "UNKNOWN" : mdutil::GetPDState(dg->second, guid);
      // The md capacity is taken as it is, without the sector conversion of the service rows.
      drives.push_back({uint32_t(pd.id()), IdOrNA(pd.dg_id()), mdutil::GetNvmeDevicePath(guid).path,
                        guid, TrimRightBlanks(pd.model()), pd.capacity(), pd.slot_id(), state, "",
                        "", ""});
    }
  }
  // Mixes the two sources by ID. For equal IDs the stable sort keeps the service's row before the
  // md one.
  std::stable_sort(drives.begin(), drives.end(),
                   [](const auto& a, const auto& b) { return a.PdId < b.PdId; });
  zvoutput::OutputCommandResult(cmd, Error(), drives, PrintListPhysicalDriveResult);
  return Error();
}

}  // namespace

std::unique_ptr<cli::Command> NewListPhysicalDriveCmd() {
  auto cmd = std::make_unique<cli::Command>(cli::CommandSpec{
      .use = "physical_drive",
      .aliases = {"pd"},
      .short_text = "List physical drives",
      .long_text = "List physical drives",
      .example = "  # List physical drives of DG0\n"
                 "    zolvactl list physical_drive --dg-id=0\n\n"
                 "  # List unused physical drives\n"
                 "    zolvactl list physical_drive --free\n\n"
                 "  # List locating physical drives\n"
                 "    zolvactl list physical_drive --locating",
  });
  cmd->flags().Int32("dg-id", 'd', -1, "Filter result by drive group ID");
  cmd->flags().Int32("numa-node", 'n', -1, "Filter by numa node");
  cmd->flags().Bool("free", 'f', false, "List unused PDs");
  cmd->flags().Bool("locating", 'l', false, "List locating PDs");
  cmd->run = ListPhysicalDriveRun;
  return cmd;
}

}  // namespace zolvactl::cmd
