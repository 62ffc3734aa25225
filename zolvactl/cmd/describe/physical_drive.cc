// describe physical_drive <PD_ID>
#include "zolvactl/client/client.h"
#include "zolvactl/cmd/call.h"
#include "zolvactl/cmd/describe/describe.h"
#include "zolvactl/cmd/describe/labels.h"
#include "zolvactl/cmd/id_completion.h"
#include "zolvactl/mdutil/md_config.h"
#include "zolvactl/mdutil/md_info.h"
#include "zolvactl/output/size_time_text.h"
#include "zolvactl/output/state_text.h"
#include "zolvactl/utils/args.h"
#include "zolvactl/utils/event_l10n.h"
#include "zolvactl/utils/numbers.h"
#include "zolvactl/utils/text.h"
#include "zolvaserver/ondisk/pd_id.h"

namespace zolvactl::cmd {
namespace {

// Both sources of drive data fill this one struct, and the JSON and text writers read only it. The
// service branch assigns it by position, so a field added or moved here must be added or moved
// there too. Fields that the configuration branch does not set keep these defaults.
struct PhysicalDriveResult {
  int32_t SlotId = 0, DgId = 0, PdId = 0;
  std::string Guid, Model;
  uint64_t Capacity = 0;
  std::string State, Progress, Status, Devpath;
  std::map<std::string, std::string> Attrs;
  std::string Numa;
  std::vector<KeyValue> SMARTLog;
};

void to_json(zvoutput::Json& json, const PhysicalDriveResult& r) {
  json = zvoutput::Json{{"SlotId", r.SlotId},
                        {"DgId", r.DgId},
                        {"PdId", r.PdId},
                        {"GUID", r.Guid},
                        {"Model", r.Model},
                        {"Capacity", r.Capacity},
                        {"State", r.State},
                        {"Progress", r.Progress},
                        {"Status", r.Status},
                        {"DevicePath", r.Devpath},
                        {"Attributes", r.Attrs},
                        {"NumaNode", r.Numa},
                        {"SMARTLog", zvoutput::Json::array()}};
  // The rows become an array of Key/Value objects, not one object keyed by name, so they keep the
  // order of the log.
  for (const auto& kv : r.SMARTLog) json["SMARTLog"].push_back({{"Key", kv.K}, {"Value", kv.V}});
}

void PrintPhysicalDriveResult(cli::Command&, const PhysicalDriveResult& r) {
  std::string state = r.State;
  // Progress and status are shown only when there is progress, as "State (Progress Status)"; a
  // status without progress does not appear in the text, though the JSON still has it.
  if (!r.Progress.empty()) state += " (" + r.Progress + " " + r.Status + ")";
  std::string text =
      LabelLine("PD ID:", std::to_string(r.PdId)) + LabelLine("DG ID:", IdOrNA(r.DgId)) +
      LabelLine("Slot ID:", std::to_string(r.SlotId)) + LabelLine("GUID:", r.Guid) +
      LabelLine("Model:", r.Model) + LabelLine("Capacity:", zvoutput::SizeText(r.Capacity)) +
      LabelLine("State:", state) + LabelLine("Device Path:", r.Devpath) +
      LabelLine("Numa Node:", r.Numa) + LabelLine("Attributes:", "") + MapLines(r.Attrs) +
      LabelLine("SMART Log:", "");
  // The 20 leading blanks put the rows under the value column of LabelLine, and the padding of the
  // names to 40 lines up the colons.
  for (const auto& kv : r.SMARTLog) {
    text += fmt::format("{:20}{} : {}\n", "", zvoutput::PadRight(kv.K, 40),
                        zvoutput::PadRight(kv.V, 30));
  }
  fmt::print(stdout, "{}", text);
}

// Checks the argument, then chooses the source by the size of the ID: the running service or the
// stored configuration. Each branch fills the same result, and failures return before the common
// output at the end.
Error DescribePhysicalDriveRun(cli::Command& cmd, const cli::Args& args) {
  if (auto msg = common::ExactArgs(args, 1); !msg.empty()) {
    return Fail(cmd, zvoutput::SyntaxError("{}", msg));
  }
  auto parsed = ParseInt(args[0], 33);
  if (parsed.err) {
    return Fail(
        cmd, zvoutput::SyntaxError("Specified PD ID incorrect format: {}", parsed.err.message()));
  }
  // The steps through unsigned types keep the low 32 bits, so 4294967295 becomes -1. The
  // configuration branch converts back to uint32_t for its map lookup.
  int32_t pd_id = int32_t(uint32_t(uint64_t(parsed.value)));
  PhysicalDriveResult r;
  // IDs up to and including kMaxPdId are answered by the service, and so are negative ones. Larger
  // IDs are looked up in the configuration without a service call.
  if (pd_id <= zolva::kMaxPdId) {
    zvapi::PhysicalDriveDescribeRequest request;
    request.set_pd_id(pd_id);
    zvapi::PhysicalDriveDescribeReply reply;
    Error err =
        CallService(&zvapi::ZolvaAPI::StubInterface::PhysicalDriveDescribe, request, &reply);
    if (err) return Fail(cmd, err);
    const auto& pd = reply.physical_drive();
    auto state = zvoutput::GetPDIState(pd);
    // The values follow the field order of PhysicalDriveResult. The service reports 512-byte
    // sectors, so 2000 sectors give a capacity of 1024000 bytes.
    r = {pd.slot_id(),
         pd.dg_id(),
         pd.pd_id(),
         pd.guid(),
         TrimRightBlanks(pd.model()),
         pd.sector_num() * 512,
         state.state,
         state.progress,
         state.status,
         pd.devpath(),
         std::map<std::string, std::string>(pd.attrs().begin(), pd.attrs().end()),
         zvutils::NumaNodeStr(pd.numa_node()),
         parseSMARTLog(pd.smart_log())};
  } else {
    auto loaded = mdutil::LoadMDConfig();
    auto drive = loaded.config.pd_map().find(uint32_t(pd_id));
    // A failed load and an unknown ID end in the same message, so the text of the load error is
    // not shown.
    if (loaded.err || drive == loaded.config.pd_map().end()) {
      return zvoutput::PrintCommandResult(
          cmd, Error::Plain(fmt::format("PD{} does not exist", pd_id)), "PD{}", pd_id);
    }
    const auto& pd = drive->second;
    // The trimmed GUID is what the state and device path lookups below receive, and it is also the
    // one shown.
    std::string guid = TrimSpace(pd.guid());
    auto group = loaded.config.dg_map().find(uint32_t(pd.dg_id()));
    // A drive whose group is missing from the configuration has no known state.
    std::string state =
        group == loaded.config.dg_map().end() ? "UNKNOWN" : mdutil::GetPDState(group->second, guid);
    // This branch has no slot number; -1 replaces the default of 0, which would read as a real
    // slot. Progress, attributes, NUMA node and SMART rows stay empty.
    r.SlotId = -1;
    r.PdId = pd_id;
    r.DgId = pd.dg_id();
    r.Guid = guid;
    r.Model = TrimRightBlanks(pd.model());
    // Unlike the sector count in the service branch, this value is used without scaling.
    r.Capacity = pd.capacity();
    r.State = state;
    r.Devpath = mdutil::GetNvmeDevicePath(guid).path;
  }
  zvoutput::OutputCommandResult(cmd, Error(), r, PrintPhysicalDriveResult);
  return Error();
}

}  // namespace

std::unique_ptr<cli::Command> NewDescribePhysicalDriveCmd() {
  auto cmd = std::make_unique<cli::Command>(cli::CommandSpec{
      .use = "physical_drive <PD_ID>",
      .aliases = {"pd"},
      .short_text = "Describe physical drive",
      .long_text = "Describe physical drive",
      .example = "  # Describe PD0\n"
                 "    zolvactl describe pd 0",
  });
  cmd->run = DescribePhysicalDriveRun;
  // Candidates come from client::GetExistPDIDs, while the run function also accepts larger IDs
  // that are found only in the configuration.
  cmd->complete = [](cli::Command&, const cli::Args& args, const std::string& typed) {
    return CompleteFirstId(client::GetExistPDIDs, args, typed);
  };
  return cmd;
}

}  // namespace zolvactl::cmd
