// The simulated machine: a folder holding host.json (the authored description), state.json
// (mutable state), journal.jsonl, fs/<letter>/ (the Windows drives), sys/bus/pci (PCI
// configuration files), images/ and run/.
//
// A process finds its machine through ZOLVA_SIMHOST (default /var/lib/zolva/simhost).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include "simhost/machine/host_config.h"
#include "simhost/machine/journal.h"
#include "simhost/machine/state_store.h"

namespace simhost {

// No machine, or a machine that cannot be used; what() is one line for the user.
struct MachineError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline constexpr const char* kDefaultMachineRoot = "/var/lib/zolva/simhost";

// The text of host.json for the document `doc`: its dump(2) with the "windows" member moved to
// the front (every value's text as dump(2) writes it), so that current_windows() reads only the
// start of the file, not the devices' data (hundreds of KB) that sorts before it.
std::string host_json_text(const nlohmann::json& doc);

class Machine {
 public:
  // Opens the machine in root: reads and checks host.json, and reads state.json once. Throws
  // MachineError (the text names `zolva-simhost init` when there is no machine there, the bad
  // host.json member, or the file that is damaged or no regular file: own_file.h).
  static std::shared_ptr<const Machine> open(const std::string& root);

  // The machine selected by ZOLVA_SIMHOST, opened once and opened again when the variable or
  // host.json changes. Thread-safe. Throws MachineError.
  static std::shared_ptr<const Machine> current();

  // The selected machine for mapping Windows paths, which needs host.json's "windows" member
  // alone: current()'s machine while this process has it open and it is still the selected
  // one; else a machine made from that member alone (every other member at its default, so
  // only its root, windows folders, state and journal are to be used), kept and made again
  // like current()'s; else, when the member cannot be read on its own (no host.json, a
  // document the skim cannot follow, a member that does not parse or check), current().
  // Spares a program that maps only paths the parse of every device in host.json (hundreds
  // of KB). Thread-safe. Throws MachineError.
  static std::shared_ptr<const Machine> current_windows();

  // ZOLVA_SIMHOST, or the default folder when it is unset or empty.
  static std::string selected_root();

  const std::string& root() const { return root_; }
  std::string file(std::string_view relative) const;  // root + "/" + relative
  const HostConfig& host() const { return host_; }
  StateStore& state() const { return *state_; }
  const Journal& journal() const { return journal_; }

  // A value derived from host.json alone (a Machine's host.json never changes: a changed file
  // gives a new Machine), made by `make` at the first request for `key` and kept. Thread-safe.
  std::shared_ptr<const void> derived(
      const std::string& key, const std::function<std::shared_ptr<const void>()>& make) const;

  Machine(std::string root, HostConfig host);

 private:
  std::string root_;
  HostConfig host_;
  std::unique_ptr<StateStore> state_;
  Journal journal_;
  mutable std::shared_mutex derived_mutex_;
  mutable std::map<std::string, std::shared_ptr<const void>> derived_;
};

}  // namespace simhost
