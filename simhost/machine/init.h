// Making and rebooting a simulated machine (the library side of `zolva-simhost init|reboot`).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace simhost {

struct InitOptions {
  // Drives of the default machine. Accepted and checked now; the drive part of simhost turns
  // them into NVMe controllers and SCSI disks with image files.
  uint32_t nvme_count = 8;
  uint64_t nvme_size = 16ull << 30;
  uint32_t scsi_count = 0;
  uint64_t scsi_size = 16ull << 30;
  bool nvme_given = false, scsi_given = false;
  // SCSI disks backed by these files or block devices, after the scsi_count image disks.
  std::vector<std::string> scsi_backings;
  // An authored host.json to start from; its members replace the defaults member by member.
  std::optional<nlohmann::json> from;
  // A file of event texts to install as l10n\en-us.json (the tool gives the one the build
  // made beside it); empty: the l10n folder stays empty.
  std::string l10n_file;
};

// The host.json of a default machine: one Xeon processor, drive C:, the WMI identity, a registry
// with HwSchMode 2, the processor's PCI device and no scripted commands.
nlohmann::json default_host_json(const InitOptions& options);

// Creates a complete machine in dir (created when missing; it must not hold a machine yet):
// host.json, state.json seeded from it, an empty journal, the Windows folders with the install
// folders (Program Files\Quorvantine\{bin,conf,logs,led_conf,l10n}, with options.l10n_file as
// l10n\en-us.json), the PCI configuration files, images/ and run/. Throws MachineError (or
// HostConfigError for a bad `from`).
void init_machine(const std::string& dir, const InitOptions& options);

// Completes what waits for a restart: counts the boot in state.json (boot_count).
void reboot_machine(const std::string& dir);

// Writes the PCI configuration files of host.json's `pci` member under sys/bus/pci/devices.
void write_pci_config_files(const std::string& dir, const nlohmann::json& host);

}  // namespace simhost
