// describe virtual_drive <DG_ID> <VD_ID>
#include "zolvactl/client/client.h"
#include "zolvactl/cmd/call.h"
#include "zolvactl/cmd/describe/describe.h"
#include "zolvactl/cmd/describe/labels.h"
#include "zolvactl/cmd/id_completion.h"
#include "zolvactl/mdutil/md_config.h"
#include "zolvactl/mdutil/md_info.h"
#include "zolvactl/output/enum_names.h"
#include "zolvactl/output/size_time_text.h"
#include "zolvactl/output/state_text.h"
#include "zolvactl/output/table.h"
#include "zolvactl/utils/args.h"
#include "zolvactl/utils/numbers.h"
#include "zolvaserver/common/vd_nqn.h"

namespace zolvactl::cmd {
namespace {

// The naming authority of the NQNs of the service's virtual drives.
constexpr const char* kZolvaNQNPrefix = zolva::kVdNqnPrefix;

// One row of the "Exported" table. Apart from the port, the values are kept as the text the
// service sent.
struct VirtualDriveExportedTarget {
  int32_t Port = 0;
  std::string TransType, Address, Interface, AddrFamily, ServiceId;
};

// Filled by position in both branches of DescribeVirtualDriveRun, so the field order here and the
// two value lists there must change together.
struct VirtualDriveDescribeResult {
  int32_t VdId = 0, DgId = 0;
  std::string Model, NQN, DevicePath;
  uint64_t Size = 0;
  std::string State, Description;
  std::vector<VirtualDriveExportedTarget> Exported;
};

void to_json(zvoutput::Json& json, const VirtualDriveExportedTarget& t) {
  json = zvoutput::Json{
      {"Port", t.Port},           {"TransportType", t.TransType},  {"Address", t.Address},
      {"Interface", t.Interface}, {"AddressFamily", t.AddrFamily}, {"ServiceId", t.ServiceId}};
}

void to_json(zvoutput::Json& json, const VirtualDriveDescribeResult& r) {
  json = zvoutput::Json{{"VdId", r.VdId},
                        {"DgId", r.DgId},
                        {"Model", r.Model},
                        {"NQN", r.NQN},
                        {"DevicePath", r.DevicePath},
                        {"Size", r.Size},
                        {"State", r.State},
                        {"Description", r.Description},
                        {"Exported", zvoutput::Json::array()}};
  // Each target is converted by the to_json overload above. The array is created empty first, so a
  // drive without targets gives [] in the JSON.
  for (const auto& t : r.Exported) json["Exported"].push_back(t);
}

// Prints the label lines, then the exported targets either as "[]" on the label's own line or as a
// table below it.
void PrintVirtualDriveDescribeResult(cli::Command&, const VirtualDriveDescribeResult& r) {
  std::string text = LabelLine("DG ID:", std::to_string(r.DgId)) +
                     LabelLine("VD ID:", std::to_string(r.VdId)) + LabelLine("Model:", r.Model) +
                     LabelLine("NQN:", r.NQN) + LabelLine("DevicePath:", r.DevicePath) +
                     LabelLine("Size:", zvoutput::ExactSizeText(r.Size)) +
                     LabelLine("State:", r.State) + LabelLine("Description:", r.Description);
  if (r.Exported.empty()) {
    fmt::print(stdout, "{}{}", text, LabelLine("Exported:", "[]"));
    return;
  }
  // The table is printed by a separate call, so the collected label lines have to be written first
  // to stay above it.
  fmt::print(stdout, "{}{}", text, LabelLine("Exported:", ""));
  zvoutput::Table table{
      {"Port", "Transport Type", "Address", "Interface", "Address Family", "Service Id"}, {}};
  for (const auto& t : r.Exported) {
    table.rows.push_back(
        {std::to_string(t.Port), t.TransType, t.Address, t.Interface, t.AddrFamily, t.ServiceId});
  }
  zvoutput::PrintTable(table, 0, false);
}

// Parses both IDs before any lookup, so a malformed VD ID is reported even when the group does not
// exist. The group ID then selects the source, and both sources fill one result that is printed at
// the end.
Error DescribeVirtualDriveRun(cli::Command& cmd, const cli::Args& args) {
  if (auto msg = common::ExactArgs(args, 2); !msg.empty()) {
    return Fail(cmd, zvoutput::SyntaxError("{}", msg));
  }
  auto dg = ParseInt(args[0], 32);
  if (dg.err) {
    return Fail(cmd,
                zvoutput::SyntaxError("Specified DG ID incorrect format: {}", dg.err.message()));
  }
  auto vd = ParseInt(args[1], 32);
  if (vd.err) {
    return Fail(cmd,
                zvoutput::SyntaxError("Specified VD ID incorrect format: {}", vd.err.message()));
  }
  int32_t dg_id = int32_t(dg.value), vd_id = int32_t(vd.value);
  VirtualDriveDescribeResult r;
  // Group IDs up to 3, negative ones included, go to the service; from 4 on the group is looked up
  // in the stored configuration.
  if (dg_id <= 3) {
    zvapi::VirtualDriveDescribeRequest request;
    request.set_dg_id(dg_id);
    request.set_vd_id(vd_id);
    zvapi::VirtualDriveDescribeReply reply;
    Error err = CallService(&zvapi::ZolvaAPI::StubInterface::VirtualDriveDescribe, request, &reply);
    if (err) return Fail(cmd, err);
    const auto& v = reply.virtual_drive();
    // The order is that of the struct fields, with the target list left empty for the loop below.
    // The size is counted in blocks of 4096 bytes, so 256 blocks give 1048576.
    r = {v.vd_id(),
         v.dg_id(),
         v.model(),
         v.nqn(),
         v.dev_path(),
         v.block_num() * 4096,
         zvoutput::TransformState(zvoutput::DriveGroupStateName(v.state())),
         v.description(),
         {}};
    // Address and interface name both come from the nested iface_ip message; the other columns are
    // fields of the target itself.
    for (const auto& t : v.exported_targets()) {
      r.Exported.push_back({t.port_id(), t.trans_type(), t.iface_ip().ip(),
                            t.iface_ip().interface(), t.addr_fam(), t.srvc_id()});
    }
  } else {
    auto loaded = mdutil::LoadMDConfig();
    auto group = loaded.config.dg_map().find(uint32_t(dg_id));
    // A configuration that failed to load is reported like a missing group, without the load
    // error's text.
    if (loaded.err || group == loaded.config.dg_map().end()) {
      return Fail(cmd, zvoutput::NonExistError("DG{} does not exist", dg_id));
    }
    // The drive is searched only inside the group found above, so a VD ID that exists in another
    // group still counts as missing.
    auto drive = group->second.vds().find(vd_id);
    if (drive == group->second.vds().end()) {
      return Fail(cmd, zvoutput::NonExistError("VD{} does not exist", vd_id));
    }
    const auto& v = drive->second;
    auto info = mdutil::GetMDInfoByUUID(v.md_uuid());
    // A lookup that fails does not end the command: the drive is in the configuration, so it is
    // still described, with the state "OFFLINE".
    std::string state = info.err ? "OFFLINE" : info.md.State;
    // Only a rebuild carries a percentage, with two decimals: 12.5 gives "REBUILD (12.50%)". The
    // minimum width of 2 has no effect, as even "0.00" is longer.
    if (state == "REBUILD") state = fmt::format("{} ({:2.2f}%)", state, info.md.SyncStatus);
    // The configuration supplies the UUID and the capacity, which is used without scaling. The NQN
    // is the prefix joined with the UUID, and the device path is looked up from the same UUID.
    // Description and targets stay empty, so the text output ends with "[]".
    r = {vd_id,
         dg_id,
         "ZOLVA MD",
         kZolvaNQNPrefix + v.md_uuid(),
         mdutil::MDDevicePathByUUID(v.md_uuid()),
         v.capacity(),
         state,
         "",
         {}};
  }
  zvoutput::OutputCommandResult(cmd, Error(), r, PrintVirtualDriveDescribeResult);
  return Error();
}

}  // namespace

std::unique_ptr<cli::Command> NewDescribeVirtualDriveCmd() {
  auto cmd = std::make_unique<cli::Command>(cli::CommandSpec{
      .use = "virtual_drive <DG_ID> <VD_ID>",
      .aliases = {"vd"},
      .short_text = "Describe virtual drive information",
      .long_text = "Describe virtual drive information",
      .example = "  # Describe VD1 of DG0\n"
                 "    zolvactl describe vd 0 1",
  });
  cmd->run = DescribeVirtualDriveRun;
  // The group ID is completed first, then the drives; args tells the helper which of the two is
  // being typed.
  cmd->complete = [](cli::Command&, const cli::Args& args, const std::string& typed) {
    return CompleteGroupThenVirtualDrives(args, typed, false);
  };
  return cmd;
}

}  // namespace zolvactl::cmd
