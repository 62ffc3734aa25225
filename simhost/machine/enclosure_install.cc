/*
 * Puts the sample LED files into an existing machine folder, under the identity the machine itself
 * reports. install_sample_led_conf opens the machine, takes manufacturer and model from its WMI
 * objects, maps the Windows program files path to a native folder and hands all of it to
 * write_sample_led_conf.
 */
#include <cctype>
#include <filesystem>

#include "simhost/machine/enclosure.h"
#include "simhost/machine/host_config.h"
#include "simhost/machine/machine.h"

namespace simhost {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The folder of a Windows path "X:\A\B" inside the machine (under fs/<drive folder>).
fs::path machine_path(const std::string& dir, const HostConfig& h, const std::string& win) {
  // The drives table is keyed by upper-case letter. at() throws for an empty path or an unlisted
  // drive.
  const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(win.at(0))));
  fs::path p = fs::path(dir) / "fs" / h.windows.drives.at(letter);
  std::string part;
  // Starts after the "X:" and runs one step past the end, so the last part is added without a
  // trailing separator. C:\Program Files gives fs, the folder of drive C, then Program Files.
  for (size_t i = 2; i <= win.size(); ++i) {
    if (i == win.size() || win[i] == '\\' || win[i] == '/') {
      if (!part.empty() && part != "." && part != "..") p /= part;
      part.clear();
    } else {
      part += win[i];
    }
  }
  return p;
}

std::string folded(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Manufacturer and Model of the last Win32_ComputerSystem object in ROOT\CIMV2.
std::pair<std::string, std::string> wmi_identity(const HostConfig& h) {
  for (const auto& [ns, classes] : h.wmi.namespaces) {
    if (folded(ns) != "root\\cimv2") continue;
    for (const auto& [cls, objects] : classes) {
      if (folded(cls) != "win32_computersystem" || objects.empty()) continue;
      // Only the last object counts: when it lacks either text, earlier objects of the list are
      // not tried.
      const json& o = objects.back();
      if (o.contains("Manufacturer") && o["Manufacturer"].is_string() && o.contains("Model") &&
          o["Model"].is_string())
        return {o["Manufacturer"].get<std::string>(), o["Model"].get<std::string>()};
    }
  }
  throw MachineError("host.json: no Win32_ComputerSystem Manufacturer and Model in ROOT\\CIMV2");
}

}  // namespace

void install_sample_led_conf(const std::string& machine_dir, const std::vector<uint64_t>& slots) {
  auto m = Machine::open(machine_dir);
  const HostConfig& h = m->host();
  const auto [manufacturer, model] = wmi_identity(h);
  const fs::path dir =
      machine_path(machine_dir, h, h.windows.program_files) / "Quorvantine" / "led_conf";
  write_sample_led_conf(dir.string(), manufacturer, model, slots);
}

}  // namespace simhost
