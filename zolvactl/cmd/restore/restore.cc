// The group `restore` and its `config`: the configuration file rebuilt from the
// copies on the drives, with the service stopped. No service check: the root's
// pre-run only.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "zolvactl/client/client.h"
#include "zolvactl/cmd/groups.h"
#include "zolvactl/output/result.h"
#include "zolvactl/restore/config_choice.h"
#include "zolvactl/restore/config_file.h"
#include "zolvactl/restore/config_scan.h"
#include "zolvactl/restore/service_guard.h"
#include "zolvactl/restore/windowslib.h"

namespace zolvactl::cmd {
namespace {

using restore::DevInfo;
using restore::ZolvaConfigInfo;

constexpr const char* kProductDriverDescription = "Zolva NVMe Controller";
// The last line of a restore: the drives' copies hold no drive keys.
constexpr const char* kReenterKeysLine =
    "Drive keys are not kept on the drives: enter the keys of self-encrypting drives again "
    "with 'zolvactl edit config sed'.";

// Validate step: no argument, no service, the drives moved to the other driver, the disks.
Error RestoreConfigValidate(cli::Command& cmd, const cli::Args& args,
                            std::vector<DevInfo>* devices) {
  if (!args.empty()) return zvoutput::PrintSyntaxError(cmd, "Requires no argument");
  if (restore::ServiceProcessRuns() || client::CheckZolvaServer()) {
    return zvoutput::PrintGeneralError(
        cmd,
        "Please stop the zolva service before restoring the config, and restart the zolva "
        "service after restored the config.");
  }
  restore::FindAndUnbindDriver(kProductDriverDescription);
  std::vector<std::string> names;
  if (restore::EnumPhysicalDrives(&names)) {
    return zvoutput::PrintGeneralError(cmd, "Failed to enumerate devices");
  }
  devices->clear();
  for (auto& name : names) devices->push_back(DevInfo{0, std::move(name)});
  return {};
}

Error WriteChosen(cli::Command& cmd, const std::string& bytes) {
  if (Error err = restore::WriteConfigFile(restore::kRestoreConfigPath, bytes)) {
    return zvoutput::PrintGeneralError(cmd, "Failed to export zolva config, err = {}",
                                       err.message());
  }
  Error done = zvoutput::PrintCommandResult(cmd, Error(), "zolva.conf");
  fmt::print(stdout, "{}\n", kReenterKeysLine);
  std::fflush(stdout);
  return done;
}

Error Serialise(cli::Command& cmd, const ZolvaConfigInfo& chosen, std::string* bytes) {
  // Unknown fields of the copy are kept by protobuf and written back as they were read; map
  // entries go in key order, so one configuration always gives the same file.
  // The drives carry no drive keys (a copy of an earlier version may): the restored file
  // holds none, and the keys are entered again.
  zvapi::ZolvaConfig config = chosen.Config;
  config.clear_sed_conf();
  for (auto& entry : *config.mutable_pd_map_v3()) entry.second.clear_sed_key();
  bytes->clear();
  bool ok = false;
  {
    google::protobuf::io::StringOutputStream stream(bytes);
    google::protobuf::io::CodedOutputStream out(&stream);
    out.SetSerializationDeterministic(true);
    ok = config.SerializeToCodedStream(&out) && !out.HadError();
  }
  if (!ok) {
    return zvoutput::PrintGeneralError(cmd, "Failed to marshal zolva config, err = {}",
                                       "the configuration does not serialise");
  }
  return {};
}

Error RestoreConfigRun(cli::Command& cmd, const std::vector<DevInfo>& devices) {
  std::vector<ZolvaConfigInfo> copies;
  for (const auto& dev : devices) {
    restore::DiskScan scan = restore::ScanDisk(dev.name);
    if (!scan.found) {
      std::fflush(stdout);
      fmt::print(stderr, "{}", scan.skip_line);
      continue;
    }
    copies.push_back(std::move(*scan.found));
  }
  if (copies.empty()) {
    fmt::print(stdout, "No zolva.conf found\n");
    return {};
  }
  // Each configuration's copies together, under a heading per configuration when the drives
  // hold more than one.
  copies = restore::GroupByUuid(std::move(copies));
  const bool several = copies.front().Uuid != copies.back().Uuid;
  fmt::print(stdout, "Found the following configs:\n");
  for (size_t i = 0; i < copies.size(); ++i) {
    if (several && (i == 0 || copies[i].Uuid != copies[i - 1].Uuid)) {
      const size_t drives = static_cast<size_t>(
          std::count_if(copies.begin(), copies.end(),
                        [&](const ZolvaConfigInfo& c) { return c.Uuid == copies[i].Uuid; }));
      fmt::print(stdout, "{}\n", restore::GroupHeading(copies[i].Uuid, drives));
    }
    fmt::print(stdout, "{}\n", restore::CopyLine(i, copies[i]));
  }

  const restore::CopyChoice choice = restore::ChooseNewest(copies);
  for (const std::string& note : choice.notes) fmt::print(stdout, "{}\n", note);

  std::string bytes;
  if (cmd.GetBool("auto")) {
    if (!choice.tied.empty()) {
      // Another machine's configuration is never taken by its time or its epoch: with no
      // configuration carried by most drives, the administrator chooses.
      return zvoutput::PrintGeneralError(
          cmd,
          "No config is carried by most drives ({}): choose one with 'zolvactl restore config' "
          "without --auto",
          fmt::join(choice.tied, "; "));
    }
    const size_t chosen = choice.chosen;
    fmt::print(stdout, "Automatically selected {}\n", restore::CopyLine(chosen, copies[chosen]));
    if (Error err = Serialise(cmd, copies[chosen], &bytes)) return err;
    fmt::print(stdout, "Restore to {}\n", restore::kRestoreConfigPath);
    return WriteChosen(cmd, bytes);
  }

  // An empty line is no choice: asked again (the end of input is no choice either, and ends).
  std::string word;
  do {
    fmt::print(stdout, "Please select one config to restore (0-{}): ", copies.size() - 1);
    std::fflush(stdout);
  } while (restore::ReadWordOfLine(&word) && word.empty());
  int64_t selection = 0;
  bool number = restore::ParseSelection(word, &selection);
  if (!number || selection < 0 || selection >= static_cast<int64_t>(copies.size())) {
    return zvoutput::PrintGeneralError(cmd, "Invalid selection: {}", selection);
  }
  if (Error err = Serialise(cmd, copies[static_cast<size_t>(selection)], &bytes)) return err;
  fmt::print(stdout, "Restore to {} (y/N)?: ", restore::kRestoreConfigPath);
  std::fflush(stdout);
  const std::string answer = restore::ReadWord();
  if (answer.empty() || answer == "n" || answer == "N") {  // nothing typed is "N"
    return zvoutput::PrintOperationCanceled(cmd, "operation canceled");
  }
  if (answer != "y" && answer != "Y") {
    return zvoutput::PrintGeneralError(cmd, "Unknown answer: {}", answer);
  }
  return WriteChosen(cmd, bytes);
}

}  // namespace

std::unique_ptr<cli::Command> NewRestoreConfigCmd() {
  auto cmd = std::make_unique<cli::Command>(cli::CommandSpec{
      .use = "config",
      .aliases = {"conf"},
      .short_text = "Restore config file",
      .long_text = "Restore config file",
  });
  cmd->flags().Bool("auto", 'a', false, "Automatically selects the latest config");
  // The disks found by the validate step, for the run step.
  auto devices = std::make_shared<std::vector<DevInfo>>();
  cmd->pre_run = [devices](cli::Command& c, const cli::Args& args) {
    return RestoreConfigValidate(c, args, devices.get());
  };
  cmd->run = [devices](cli::Command& c, const cli::Args&) { return RestoreConfigRun(c, *devices); };
  return cmd;
}

std::unique_ptr<cli::Command> NewRestoreCmd() {
  auto cmd = std::make_unique<cli::Command>(cli::CommandSpec{
      .use = "restore",
      .aliases = {"re"},
      .short_text = "Restore a RAID component",
      .long_text = "Restore a RAID component",
      .example = "  # Scan all NVMe and SCSI drives and restore latest zolva config\n"
                 "    zolvactl restore config",
  });
  cmd->Add(NewRestoreConfigCmd());
  return cmd;
}

}  // namespace zolvactl::cmd
