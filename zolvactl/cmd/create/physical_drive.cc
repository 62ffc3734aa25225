// create physical_drive <nqn or devpath>...
#include <fmt/format.h>

#include <map>
#include <set>

#include "zolvactl/cmd/call.h"
#include "zolvactl/cmd/create/create.h"
#include "zolvactl/output/progress_dots.h"
#include "zolvactl/utils/args.h"
#include "zolvactl/utils/byte_size.h"
#include "zolvactl/utils/file_match.h"
#include "zolvactl/utils/host_paths.h"
#include "zolvactl/utils/text.h"

namespace zolvactl::cmd {
namespace {

// The beginnings a device argument may have. The last one, once the C++ escapes are resolved, is
// the start of a Windows device path, \\?\scsi#disk&ven_nvme.
const std::vector<std::string> kDevicePrefixes = {"/dev/nvme", "/dev/sd", "nqn.", "uuid.",
                                                  "\\\\?\\scsi#disk&ven_nvme"};
constexpr uint64_t kMinRestrictedSize = 104857600;  // 100 MiB

// The outcome for one device of the request; an ErrorCode of 0 means that the drive was created
// and PdId is its number. The order of the fields matters, because the run function fills them by
// position.
struct PhysicalDriveCreateResult {
  std::string RequestedDevice, Guid;
  int32_t ErrorCode = 0;
  std::string ErrorMessage;
  int32_t PdId = 0;
};

// Guid is not among the keys: it serves the text line and the search for existing drives.
void to_json(zvoutput::Json& json, const PhysicalDriveCreateResult& r) {
  json = zvoutput::Json{{"RequestedDevice", r.RequestedDevice},
                        {"ErrorCode", r.ErrorCode},
                        {"ErrorMessage", r.ErrorMessage},
                        {"PdId", r.PdId}};
}

void PrintPhysicalDriveCreateResult(cli::Command& cmd,
                                    const std::vector<PhysicalDriveCreateResult>& results) {
  for (const auto& r : results) {
    // A refused device gets a line with its own status and the loop goes on, so the drives that
    // were created are still listed.
    if (r.ErrorCode != 0) {
      zvoutput::PrintCommandResultName(cmd, Error::Status(uint32_t(r.ErrorCode), r.ErrorMessage),
                                       r.RequestedDevice);
      continue;
    }
    // The guid is added only when it differs from what was asked for: /dev/nvme0n1 shows as "PD3
    // (/dev/nvme0n1: <guid>)", while a drive requested by its guid shows it once.
    std::string shown = r.Guid == r.RequestedDevice ? r.Guid : r.RequestedDevice + ": " + r.Guid;
    zvoutput::PrintCommandResult(cmd, Error(), "PD{} ({})", r.PdId, shown);
  }
}

// The drive the service already has for each guid of `guids` (trailing blanks aside), by one
// listing; a guid that no listed drive has, or a failed listing, gives no entry.
std::map<std::string, uint32_t> ExistingDrives(const std::set<std::string>& guids) {
  std::map<std::string, uint32_t> found;
  zvapi::PhysicalDriveListRequest request;
  request.set_dg_id(-1);
  request.set_all(true);
  zvapi::PhysicalDriveListReply reply;
  // A failed listing is not reported: the map stays empty and the service's messages are printed
  // without a drive name.
  if (CallService(&zvapi::ZolvaAPI::StubInterface::PhysicalDriveList, request, &reply)) {
    return found;
  }
  for (const auto& pd : reply.physical_drives()) {
    // Blanks are trimmed here as well as in the wanted set, since padding on one side alone would
    // prevent a match. If two drives had the same guid, emplace would keep the first.
    const std::string guid = TrimRightBlanks(pd.guid());
    if (guids.count(guid) != 0) found.emplace(guid, pd.pd_id());
  }
  return found;
}

// A device refused because it is a drive already is answered with the drive's name: "Device
// <guid> has already been created as PD3", so that the administrator knows which one it is.
void NameExistingDrives(std::vector<PhysicalDriveCreateResult>& results) {
  // The guids are gathered first so that one listing serves all refused devices, and none is made
  // when no device was refused for this reason.
  std::set<std::string> guids;
  for (const auto& r : results) {
    if (r.ErrorCode == grpc::StatusCode::ALREADY_EXISTS && !r.Guid.empty())
      guids.insert(TrimRightBlanks(r.Guid));
  }
  if (guids.empty()) return;
  const auto found = ExistingDrives(guids);
  for (auto& r : results) {
    if (r.ErrorCode != grpc::StatusCode::ALREADY_EXISTS || r.Guid.empty()) continue;
    auto it = found.find(TrimRightBlanks(r.Guid));
    // Only the message grows; the code stays ALREADY_EXISTS, so the device still counts as failed.
    if (it != found.end()) r.ErrorMessage += fmt::format(" as PD{}", it->second);
  }
}

// Exactly one existing file matches the device taken as a pattern.
bool DeviceExists(const std::string& device) {
  return zvutils::OneFileMatches(RootPath(device));
}

Error CreatePhysicalDriveRun(cli::Command& cmd, const cli::Args& args) {
  if (auto msg = common::MinArgs(args, 1); !msg.empty()) {
    return Fail(cmd, zvoutput::SyntaxError("{}", msg));
  }
  if (auto msg = common::CheckValidPrefix(kDevicePrefixes, args); !msg.empty()) {
    return Fail(cmd, zvoutput::SyntaxError("{}", msg));
  }
  // Stays 0 when no size is given. A given size must parse and be at least kMinRestrictedSize:
  // 104857600 passes, 104857599 is refused.
  uint64_t restricted = 0;
  if (const auto& size = cmd.GetString("size"); !size.empty()) {
    auto parsed = ParseByteSize(size);
    if (parsed.err || parsed.value < kMinRestrictedSize) {
      return Fail(cmd, zvoutput::SyntaxError("Size is not valid"));
    }
    restricted = parsed.value;
  }
  std::vector<std::string> devices;
  for (const auto& arg : args) {
    // One argument can stand for several devices, so the list may be longer than args. Ranges
    // apply to the /dev/nvme prefix, with numbers from 0 to 127.
    auto expanded = common::ExpandRangeArg({"/dev/nvme"}, arg, 0, 127);
    if (expanded.err) return Fail(cmd, zvoutput::SyntaxError("{}", expanded.err.message()));
    devices.insert(devices.end(), expanded.ids.begin(), expanded.ids.end());
  }
  // Only /dev paths are looked up on this host; nqn., uuid. and Windows names go to the service
  // unchecked. The first missing path ends the command before any drive is created.
  for (const auto& device : devices) {
    if ((StartsWith(device, "/dev/nvme") || StartsWith(device, "/dev/sd")) &&
        !DeviceExists(device)) {
      return Fail(cmd, zvoutput::GeneralError("Device does not exist: {}", device));
    }
  }

  zvapi::PhysicalDriveCreateRequest request;
  // The two lists run in parallel: every device adds one entry to each, so that the same index
  // means the same device.
  for (const auto& device : devices) {
    request.add_nvme_devs(device);
    request.add_pd_ids(-1);
  }
  request.set_door_bell_forward(cmd.GetBool("dblfwd"));
  request.set_replace(false);
  request.set_restricted_size(restricted);
  zvapi::PhysicalDriveCreateReply reply;
  zvoutput::ProgressDots dots(cmd.GetBool("quiet"));
  Error err = CallService(&zvapi::ZolvaAPI::StubInterface::PhysicalDriveCreate, request, &reply);
  dots.Stop();
  // An error here concerns the whole call; refusals of single devices come in the reply with a
  // code of their own.
  if (err) return Fail(cmd, err);

  std::vector<PhysicalDriveCreateResult> results;
  bool some_failed = false;
  for (const auto& pd : reply.pds()) {
    results.push_back({pd.reqname(), pd.guid(), pd.code(), pd.error_message(), pd.pd_id()});
    some_failed |= pd.code() != 0;
  }
  // Has to come before the output, as it completes the messages that are printed there.
  NameExistingDrives(results);
  // One refusal is enough for the partial error: codes 0, 6 and 0 print two drives and one
  // failure, and the command as a whole returns an error.
  Error outcome =
      some_failed ? zvoutput::CommandPartialError("Failed to create some PD(s)") : Error();
  zvoutput::OutputCommandResult(cmd, outcome, results, PrintPhysicalDriveCreateResult);
  return outcome;
}

}  // namespace

std::unique_ptr<cli::Command> NewCreatePhysicalDriveCmd() {
  auto cmd = std::make_unique<cli::Command>(cli::CommandSpec{
      .use = "physical_drive <nqn or devpath>...",
      .aliases = {"pd"},
      .short_text = "Create a physical drive",
      .long_text = "Create a physical drive.",
      .example = "  # Create a physical drive by NVMe qualified name\n"
                 "    zolvactl create physical_drive nqn.2023-06.com.example:nvme.subsys01\n\n"
                 "  # Create a physical drive by Windows device path\n"
                 "    zolvactl create physical_drive "
                 "\"\\\\?\\scsi#disk&ven_nvme&prod_product#1&12345678&1&123456#"
                 "{53f56307-b6bf-11d0-94f2-00a0c91efb8b}\"\n\n"
                 "  # Create two physical drives at once\n"
                 "    zolvactl create physical_drive nqn.2023-06.com.example:nvme.subsys01 "
                 "\"\\\\?\\scsi#disk&ven_nvme&prod_product#1&12345678&1&123456#"
                 "{53f56307-b6bf-11d0-94f2-00a0c91efb8b}\"",
  });
  // The short flag -f means door-bell forwarding here, but force-clean in the sibling commands for
  // drive groups and virtual drives.
  cmd->flags().Bool("dblfwd", 'f', false, "Door Bell Forwarding");
  cmd->flags().Bool("quiet", 'q', false, "Disable printing of dots");
  cmd->flags().String("size", 's', "", "specify restricted size for pd").set_hidden();
  cmd->run = CreatePhysicalDriveRun;
  // The NVMe device paths not yet given; no blank after the last one left.
  cmd->complete = [](cli::Command&, const cli::Args& args, const std::string& typed) {
    auto paths = common::RemoveExistArgs(client::GetAvailableNVMes(), args);
    Completion answer;
    // The paths are counted before the typed prefix is applied, so the directive depends on what
    // is left to give, not on what matches.
    answer.directive = paths.size() < 2 ? kCompNoSpace : kCompNoFileComp;
    answer.candidates = common::GetAllMatchedPrefix(paths, typed);
    return answer;
  };
  return cmd;
}

}  // namespace zolvactl::cmd
