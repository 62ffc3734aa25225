/*
 * Builds the plain text of the `show` command: one labelled line per fact about a machine. It goes
 * from the host configuration through the registry values in the state to the devices, volumes and
 * faults that the list functions work out. Nothing is printed or changed here; the caller gets the
 * whole text as one string.
 */
#include "simhost/tool/show.h"

#include <fmt/format.h>

#include "simhost/machine/devices.h"
#include "simhost/machine/faults.h"

namespace simhost::tool {

using nlohmann::json;

std::string describe(const Machine& m) {
  const HostConfig& h = m.host();
  // Read once, so the registry lines and the boot count come from the same copy of the state.
  const json state = m.state().read();
  std::string out;
  // The label is padded to 10 columns: "pci" gets seven spaces. A longer label would not be cut
  // but would run into its text.
  auto line = [&](const std::string& label, const std::string& text) {
    out += fmt::format("{:<10}{}\n", label, text);
  };
  line("machine", m.root());
  line("windows",
       fmt::format("program files {}, windows {}, current folder {}", h.windows.program_files,
                   h.windows.windows_dir, h.windows.current_dir));
  for (const auto& [letter, folder] : h.windows.drives)
    line("drive", fmt::format("{}: -> fs/{}", letter, folder));
  line("cpu", fmt::format("{} ({} logical processors)", h.cpu.brand, h.cpu.logical_count));
  for (const auto& [ns, classes] : h.wmi.namespaces) {
    for (const auto& [cls, objects] : classes) {
      std::string props;
      // Each object becomes one group in braces; in the format string "{{" and "}}" stand for
      // literal braces. Two objects with a member N give " {N=1} {N=2}".
      for (const auto& o : objects) {
        std::string one;
        for (auto it = o.begin(); it != o.end(); ++it)
          one += fmt::format("{}{}={}", one.empty() ? "" : ", ", it.key(), it.value().dump());
        props += fmt::format(" {{{}}}", one);
      }
      line("wmi", fmt::format("{}:{}{}", ns, cls, props.empty() ? " (no objects)" : props));
    }
  }
  // The cast to unsigned keeps a negative result code from printing with a minus sign: -2147467259
  // shows as 0x80004005.
  for (const auto& [step, hr] : h.wmi.steps)
    line("wmi step", fmt::format("{} answers 0x{:08x}", step, static_cast<uint32_t>(hr)));
  // The test must come before the indexing: `state` is const, and operator[] on a const JSON
  // object requires the key to exist.
  if (state.contains("registry") && state["registry"].is_object()) {
    for (auto k = state["registry"].begin(); k != state["registry"].end(); ++k)
      for (auto v = k.value().begin(); v != k.value().end(); ++v)
        line("registry", fmt::format("{}\\{} = {}", k.key(), v.key(), v.value().dump()));
  }
  for (const auto& dev : h.pci) {
    // Both ids are little-endian 16-bit values at the start of the configuration space: bytes 34
    // 12 give 0x1234. The shift binds tighter than the |, so no parentheses are needed.
    unsigned vendor = dev.config[0] | dev.config[1] << 8,
             device = dev.config[2] | dev.config[3] << 8;
    line("pci", fmt::format("{} vendor 0x{:04x} device 0x{:04x} ({} bytes of configuration space)",
                            dev.address(), vendor, device, dev.config.size()));
  }
  for (const auto& c : h.commands)
    line("command", fmt::format("\"{}\" -> exit {}, {} bytes of output after {} ms", c.match,
                                c.exit_code, c.output.size(), c.delay_ms));
  // The driver instance is shown only for a controller bound to the product driver, and an empty
  // NQN in the configuration appears as "(built)".
  for (const auto& c : list_nvme_controllers(m))
    line("nvme",
         fmt::format(
             "{} at {} (slot {}, NUMA {}): {} driver{}, {} bytes, NQN {}", c.config.name,
             c.config.pci.text(), c.config.slot.text(), c.config.numa_node, binding_name(c.binding),
             c.binding == NvmeBinding::kProduct ? fmt::format(" instance {}", c.instance) : "",
             c.config.size, c.config.subnqn.empty() ? "(built)" : c.config.subnqn));
  for (const auto& d : list_disks(m))
    line("disk", fmt::format("PHYSICALDRIVE{} {} \"{}\" {} bytes{}{} {}", d.number, d.id,
                             d.friendly_name, d.size, d.offline ? " offline" : "",
                             d.readonly ? " read-only" : "", d.interface_path));
  for (const auto& v : list_volumes(m))
    line("volume", fmt::format("{} on {}{}", v.name(), v.disk,
                               v.mount.empty() ? "" : " mounted at " + v.mount));
  auto faults = list_faults(m.state());
  for (const auto& f : faults) line("fault", f.to_json().dump());
  if (faults.empty()) line("faults", "none");
  // A state without a boot_count counts as 0 boots.
  line("boots", std::to_string(state.value("boot_count", 0)));
  return out;
}

}  // namespace simhost::tool
