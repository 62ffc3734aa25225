// list drive_group: the service's drive groups and the imported md drive groups.
#include <algorithm>

#include "zolvactl/cmd/call.h"
#include "zolvactl/cmd/list/list.h"
#include "zolvactl/mdutil/md_config.h"
#include "zolvactl/mdutil/md_info.h"
#include "zolvactl/output/enum_names.h"
#include "zolvactl/output/size_time_text.h"
#include "zolvactl/output/state_text.h"
#include "zolvactl/output/table.h"
#include "zolvactl/utils/id_list.h"

namespace zolvactl::cmd {
namespace {

// One row of the listing, from either source; sizes are in bytes. ListDriveGroupRun fills it by
// position, so the order of the fields must match both of its push_back calls.
struct DriveGroup {
  int32_t DgId = 0;
  std::string Mode;
  int32_t VdNum = 0;
  uint64_t Capacity = 0, Free = 0, Used = 0;
  std::string State, Progress, Status;
};

// Sizes stay plain byte numbers here; only the table turns them into text.
void to_json(zvoutput::Json& json, const DriveGroup& d) {
  json = zvoutput::Json{{"DgId", d.DgId},         {"Mode", d.Mode},         {"VdNum", d.VdNum},
                        {"Capacity", d.Capacity}, {"Free", d.Free},         {"Used", d.Used},
                        {"State", d.State},       {"Progress", d.Progress}, {"Status", d.Status}};
}

void PrintListDriveGroupResult(cli::Command&, const std::vector<DriveGroup>& groups) {
  // The note goes to standard error, so standard output stays empty.
  if (groups.empty()) {
    fmt::print(stderr, "No DGs can be listed\n");
    return;
  }
  zvoutput::Table table{{"DG ID", "Mode", "VD Num", "Capacity", "Free", "Used", "State"}, {}};
  for (const auto& d : groups) {
    // The state cell joins up to three texts: state S with progress 40% and status X becomes "S
    // (40% X)", without progress "S (X)", and with neither just "S".
    std::string state = d.State;
    if (!d.Progress.empty()) {
      state += " (" + d.Progress + " " + d.Status + ")";
    } else if (!d.Status.empty()) {
      state += " (" + d.Status + ")";
    }
    table.rows.push_back({std::to_string(d.DgId), d.Mode, std::to_string(d.VdNum),
                          zvoutput::SizeText(d.Capacity), zvoutput::SizeText(d.Free),
                          zvoutput::SizeText(d.Used), state});
  }
  zvoutput::PrintTable(table, 0, false);
}

// Collects the rows of the service first, then those of the md config, and sorts them together. A
// failing service call ends the command before the config is read.
Error ListDriveGroupRun(cli::Command& cmd, const cli::Args& args) {
  if (!args.empty()) return Fail(cmd, zvoutput::SyntaxError("Requires no argument"));
  bool all = true;
  std::vector<int32_t> native, imported;
  if (cmd.Changed("dg-id")) {
    all = false;
    auto parsed = common::ParseNonEmptyRangedStr2Int32(cmd.GetStringList("dg-id"));
    if (parsed.err) {
      return Fail(cmd, zvoutput::SyntaxError("Specified DG ID in incorrect format: {}",
                                             parsed.err.message()));
    }
    // The id decides the source: 0 to 3 are asked of the service, higher ones are looked up in the
    // md config. Ids 0 and 5 thus put 0 in native and 5 in imported.
    for (int32_t id : parsed.ids) (id > 3 ? imported : native).push_back(id);
  }
  std::vector<DriveGroup> groups;
  // When all the ids given are above 3 the service is not called at all, so its errors cannot stop
  // the listing of imported groups.
  if (all || !native.empty()) {
    zvapi::DriveGroupListRequest request;
    for (int32_t id : native) request.add_dg_ids(id);
    request.set_all(all);
    zvapi::DriveGroupListReply reply;
    Error err = CallService(&zvapi::ZolvaAPI::StubInterface::DriveGroupList, request, &reply);
    if (err) return Fail(cmd, err);
    for (const auto& dg : reply.drive_groups()) {
      auto state = zvoutput::GetDGAState(dg);
      groups.push_back({dg.dg_id(),
                        zvoutput::TransformState(zvoutput::DriveGroupModeName(dg.mode())),
                        dg.vd_num(), dg.block_num() * 4096, dg.free_block_num() * 4096,
                        dg.used_block_num() * 4096, state.state, state.progress, state.status});
    }
  }
  auto loaded = mdutil::LoadMDConfig();
  // A config that does not load adds no rows and no error; the groups of the service are still
  // listed.
  if (!loaded.err) {
    for (const auto& [id, dg] : loaded.config.dg_map()) {
      // Since imported holds only ids above 3, a config group with a lower id appears only when no
      // filter is given.
      if (!all && std::find(imported.begin(), imported.end(), int32_t(id)) == imported.end()) {
        continue;
      }
      // An imported group is shown as fully used: free is 0 and used equals the capacity.
      groups.push_back({int32_t(id), dg.mode(), int32_t(dg.vds_size()), dg.capacity(), 0,
                        dg.capacity(), mdutil::GetDGState(dg), "", ""});
    }
  }
  // Stable, so of two rows with the same id the one from the service stays first.
  std::stable_sort(groups.begin(), groups.end(),
                   [](const auto& a, const auto& b) { return a.DgId < b.DgId; });
  zvoutput::OutputCommandResult(cmd, Error(), groups, PrintListDriveGroupResult);
  return Error();
}

}  // namespace

std::unique_ptr<cli::Command> NewListDriveGroupCmd() {
  auto cmd = std::make_unique<cli::Command>(cli::CommandSpec{
      .use = "drive_group",
      .aliases = {"dg"},
      .short_text = "List drive groups",
      .long_text = "List drive groups",
      .example = "  # List DG0\n"
                 "    zolvactl list drive_group --dg-id=0",
  });
  // ListDriveGroupRun looks the flag up by this name, so the two must change together.
  cmd->flags().StringList("dg-id", 'd', "Filter result by drive group ID");
  cmd->run = ListDriveGroupRun;
  return cmd;
}

}  // namespace zolvactl::cmd
