// A simulated machine in a fresh temporary folder ($TMPDIR, else /dev/shm, else /tmp), for tests:
// made by init_machine, selected through ZOLVA_SIMHOST while the object lives (the previous value
// comes back after), and removed with its folder at the end.
//
//   simhost::TempMachine m;                       // default machine
//   simhost::TempMachine m(options);              // InitOptions (drives, --from document)
//   m.root(); m.native("C:\\...");                // folder; Linux path of a Windows path
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "simhost/machine/init.h"

namespace simhost {

class TempMachine {
 public:
  explicit TempMachine(const InitOptions& options = {}, bool select = true);
  ~TempMachine();
  TempMachine(const TempMachine&) = delete;
  TempMachine& operator=(const TempMachine&) = delete;

  const std::string& root() const { return root_; }
  // root + "/fs/C/..." for "C:\..." (no case folding; for fixtures the test itself writes).
  std::string native(const std::string& windows_path) const;

 private:
  std::string root_;
  std::optional<std::string> previous_;
  bool selected_;
};

// Runs body in a forked child (another process using the same machine) and waits for it: true
// when the child ran body to its end without an exception.
bool run_in_child(const std::function<void()>& body);

}  // namespace simhost
