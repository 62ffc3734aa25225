// list virtual_drive: the service's virtual drives and the imported md arrays.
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

// One row for both sources, filled by position in ListVirtualDriveRun. State is finished display
// text, so a rebuild percentage is part of it in the JSON too.
struct VirtualDrive {
  int32_t VdId = 0, DgId = 0;
  uint64_t Size = 0;
  std::string DevPath, State;
  bool Exported = false;
};

void to_json(zvoutput::Json& json, const VirtualDrive& d) {
  json = zvoutput::Json{{"VdId", d.VdId},       {"DgId", d.DgId},   {"Size", d.Size},
                        {"DevPath", d.DevPath}, {"State", d.State}, {"Exported", d.Exported}};
}

void PrintListVirtualDriveResult(cli::Command&, const std::vector<VirtualDrive>& drives) {
  if (drives.empty()) {
    fmt::print(stderr, "No VDs can be listed\n");
    return;
  }
  zvoutput::Table table{{"VD ID", "DG ID", "Size", "Device Path", "State", "Exported"}, {}};
  for (const auto& d : drives) {
    table.rows.push_back({std::to_string(d.VdId), std::to_string(d.DgId),
                          zvoutput::SizeText(d.Size), d.DevPath, d.State,
                          d.Exported ? "Yes" : "No"});
  }
  // No column is measured here, so the width passed is 0.
  zvoutput::PrintTable(table, 0, false);
}

bool Contains(const std::vector<int32_t>& ids, int32_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Splits the requested groups between the service and the md configuration, queries whichever is
// needed and merges the rows by group. IDs that match nothing in the md configuration add no rows
// and raise no error.
Error ListVirtualDriveRun(cli::Command& cmd, const cli::Args& args) {
  if (!args.empty()) return Fail(cmd, zvoutput::SyntaxError("Requires no argument"));
  // Kept apart because each filter can be given alone. With just --vd-id=1, all and all_vds turn
  // false but all_dgs stays true, so both sources are still searched, for VD 1 in every group.
  bool all = true, all_dgs = true, all_vds = true;
  std::vector<int32_t> native, imported, vd_ids;
  if (cmd.Changed("dg-id")) {
    all = all_dgs = false;
    auto parsed = common::ParseNonEmptyRangedStr2Int32(cmd.GetStringList("dg-id"));
    if (parsed.err) {
      return Fail(cmd, zvoutput::SyntaxError("Specified DG ID in incorrect format: {}",
                                             parsed.err.message()));
    }
    // IDs above 3 are md groups: --dg-id=2-5 puts 2 and 3 in native, 4 and 5 in imported.
    for (int32_t id : parsed.ids) (id > 3 ? imported : native).push_back(id);
  }
  if (cmd.Changed("vd-id")) {
    all = all_vds = false;
    auto parsed = common::ParseNonEmptyRangedStr2Int32(cmd.GetStringList("vd-id"));
    if (parsed.err) {
      return Fail(cmd, zvoutput::SyntaxError("Specified VD ID in incorrect format: {}",
                                             parsed.err.message()));
    }
    vd_ids = parsed.ids;
  }
  std::vector<VirtualDrive> drives;
  // Skipped when just md groups were named. The request would then carry no group IDs, and nothing
  // in it would tell the service that its own groups are not wanted.
  if (all_dgs || !native.empty()) {
    zvapi::VirtualDriveListRequest request;
    for (int32_t id : native) request.add_dg_ids(id);
    for (int32_t id : vd_ids) request.add_vd_ids(id);
    request.set_all(all);
    zvapi::VirtualDriveListReply reply;
    Error err = CallService(&zvapi::ZolvaAPI::StubInterface::VirtualDriveList, request, &reply);
    if (err) return Fail(cmd, err);
    for (const auto& vd : reply.virtual_drives()) {
      // Size is held in bytes: 262144 blocks of 4096 make 1073741824.
      drives.push_back({vd.vd_id(), vd.dg_id(), vd.block_num() * 4096, vd.dev_path(),
                        zvoutput::TransformState(zvoutput::DriveGroupStateName(vd.state())),
                        vd.exported()});
    }
  }
  if (all_dgs || !imported.empty()) {
    auto loaded = mdutil::LoadMDConfig();
    // Unlike in the physical drive listing, a configuration that does not load is no failure: the
    // service's rows are still printed.
    if (!loaded.err) {
      for (const auto& [dg_id, dg] : loaded.config.dg_map()) {
        if (!all_dgs && !Contains(imported, int32_t(dg_id))) continue;
        for (const auto& [vd_id, vd] : dg.vds()) {
          if (!all_vds && !Contains(vd_ids, vd_id)) continue;
          auto info = mdutil::GetMDInfoByUUID(vd.md_uuid());
          // An array whose md information cannot be read is still listed, as OFFLINE, and the
          // fields of info.md are then left unread.
          std::string state = info.err ? "OFFLINE" : info.md.State;
          // A SyncStatus of 45.678 gives "REBUILD (45.68%)". SyncStatus is used for this state
          // alone.
          if (state == "REBUILD") state = fmt::format("{} ({:2.2f}%)", state, info.md.SyncStatus);
          drives.push_back({vd_id, int32_t(dg_id), vd.capacity(),
                            mdutil::MDDevicePathByUUID(vd.md_uuid()), state, false});
        }
      }
    }
  }
  // Sorts by group only; within a group the rows keep the order in which they were added above.
  std::stable_sort(drives.begin(), drives.end(),
                   [](const auto& a, const auto& b) { return a.DgId < b.DgId; });
  zvoutput::OutputCommandResult(cmd, Error(), drives, PrintListVirtualDriveResult);
  return Error();
}

}  // namespace

std::unique_ptr<cli::Command> NewListVirtualDriveCmd() {
  auto cmd = std::make_unique<cli::Command>(cli::CommandSpec{
      .use = "virtual_drive",
      .aliases = {"vd"},
      .short_text = "List virtual drives",
      .long_text = "List virtual drives",
      .example = "  # List VD0, VD1, VD2 and VD5 of DG0\n"
                 "    zolvactl list virtual_drive --dg-id=0 --vd-id=0-2,5",
  });
  // These are lists with no default number to test for, so the run step asks Changed whether they
  // were given.
  cmd->flags().StringList("dg-id", 'd', "List VDs of certain DG IDs");
  cmd->flags().StringList("vd-id", 'v', "List certain VD IDs");
  cmd->run = ListVirtualDriveRun;
  return cmd;
}

}  // namespace zolvactl::cmd
