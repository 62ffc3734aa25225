// The group `update` and its `mount_dependency`: the systemd mount drop-ins
// that tie file systems on virtual drives to the service.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>

#include "zolvactl/cmd/call.h"
#include "zolvactl/cmd/groups.h"
#include "zolvactl/cmd/root/root.h"
#include "zolvactl/cmd/update/mount_units.h"
#include "zolvactl/utils/host_paths.h"
#include "zolvactl/utils/process.h"

namespace zolvactl::cmd {
namespace {

// The field names are also the JSON keys. The first list holds all mount points that depend on the
// service after the run, not just those new in it.
struct UpdateMountDependencyResult {
  std::vector<std::string> DependedMountPoints;
  std::vector<std::string> RemovedDependencies;
};

void to_json(zvoutput::Json& json, const UpdateMountDependencyResult& r) {
  json = zvoutput::Json{{"DependedMountPoints", r.DependedMountPoints},
                        {"RemovedDependencies", r.RemovedDependencies}};
}

void PrintUpdateMountDependency(cli::Command& cmd, const UpdateMountDependencyResult& r) {
  for (const auto& mp : r.DependedMountPoints)
    zvoutput::PrintCommandResult(cmd, Error(), "Added mount point: {}", mp);
  for (const auto& mp : r.RemovedDependencies)
    zvoutput::PrintCommandResult(cmd, Error(), "Removed mount point: {}", mp);
}

// The mount points of the table that lie on a virtual drive, in table order.
Error DependedMountPoints(std::vector<std::string>* out) {
  // The device is judged by its final name, after links: UUID=ab12 that leads to zvd0 counts, and
  // so does the partition zvd1p1, as only the prefix "zvd" is compared.
  std::vector<FstabEntry> entries;
  if (Error err = ReadFstab(&entries)) return err;
  for (const auto& e : entries) {
    std::string name;
    // Entries such as tmpfs or LABEL=x fail the lookup; they are passed over and do not end the
    // command.
    if (common::GetFSTABDevName(e.device, &name)) continue;
    // Must come before the prefix test: a stripe cache has a "dm" name of its own, and only its
    // backing device shows the virtual drive.
    if (name.rfind("dm", 0) == 0) name = common::GetStripecacheBackendDev(name);
    if (name.rfind("zvd", 0) == 0) out->push_back(e.mount_point);
  }
  return {};
}

// A file that cannot be opened reads as empty, which differs from the drop-in content, so the
// caller leaves it alone.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// mkdir -p with mode 0755; failures are left to the write that follows.
void MakeFolders(const std::string& path) {
  // Starts at 1 to pass the leading slash and runs to the full length to make the last folder:
  // "/etc/systemd" makes "/etc" at 4 and "/etc/systemd" at 12. Folders that exist just make mkdir
  // fail, which is ignored.
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at == path.size() || path[at] == '/') ::mkdir(path.substr(0, at).c_str(), 0755);
  }
}

// Brings the drop-ins in line with fstab in three steps: remove the command's own files that are
// no longer needed, write one for each depended mount point, then have systemd reload. The table
// is read first, so an unreadable fstab ends the run before any file is changed.
Error UpdateMountDependencyRun(cli::Command& cmd, const cli::Args& args) {
  if (!args.empty()) return Fail(cmd, zvoutput::SyntaxError("Requires no argument"));
  UpdateMountDependencyResult result;
  if (Error err = DependedMountPoints(&result.DependedMountPoints)) return Fail(cmd, err);
  const auto& depended = result.DependedMountPoints;

  for (const auto& path : ListDropIns()) {
    const std::string real = RootPath(path);
    // Ownership is told by content alone: one byte of difference and the file is kept.
    if (ReadAll(real) != kMountDropInContent) continue;  // someone else's file
    auto unit = UnitOfDropInPath(path);
    if (!unit) continue;
    // The drop-in's folder holds only the escaped unit name, so it is decoded to compare with the
    // fstab mount points.
    const std::string mount_point = MountPointOfUnit(*unit);
    if (std::find(depended.begin(), depended.end(), mount_point) != depended.end()) continue;
    result.RemovedDependencies.push_back(mount_point);
    ::unlink(real.c_str());
    ::rmdir(real.substr(0, real.find_last_of('/')).c_str());  // only when empty
  }
  // Files already in place are written again, so a repeated run ends in the same state.
  for (const auto& mount_point : depended) {
    const std::string real = RootPath(DropInPath(mount_point));
    MakeFolders(real.substr(0, real.find_last_of('/')));
    // Opened under the umask; the chmod after the close sets 0644 whatever the umask is.
    std::ofstream out(real, std::ios::binary | std::ios::trunc);
    out << kMountDropInContent;
    out.close();
    ::chmod(real.c_str(), 0644);
  }
  // systemd keeps its loaded unit settings until a reload, so this follows all removals and
  // writes. It runs even when nothing changed, and its error becomes the command's.
  ProgramOutput reload = RunProgram({"systemctl", "daemon-reload"}, OutputStreams::kCombined);
  zvoutput::OutputCommandResult(cmd, reload.err, result, &PrintUpdateMountDependency);
  return reload.err;
}

}  // namespace

std::unique_ptr<cli::Command> NewUpdateMountDependencyCmd() {
  auto cmd = std::make_unique<cli::Command>(cli::CommandSpec{
      .use = "mount_dependency",
      .short_text = "Update mount dependency systemd config files",
      .long_text = "Update mount dependency systemd config files",
  });
  cmd->run = UpdateMountDependencyRun;
  // Nothing to complete.
  cmd->complete = [](cli::Command&, const cli::Args&, const std::string&) {
    return Completion{{""}, kCompNoSpace};
  };
  return cmd;
}

std::unique_ptr<cli::Command> NewUpdateCmd() {
  auto cmd = std::make_unique<cli::Command>(cli::CommandSpec{
      .use = "update",
      .aliases = {"u", "up"},
      .short_text = "Update system config",
      .long_text = "Update system config",
      .example = "  # Update systemd mount point dependency\n"
                 "    zolvactl update mount_dependency",
  });
  // Set on the group and not on mount_dependency itself.
  cmd->persistent_pre_run = CommonCheck;
  cmd->Add(NewUpdateMountDependencyCmd());
  return cmd;
}

}  // namespace zolvactl::cmd
