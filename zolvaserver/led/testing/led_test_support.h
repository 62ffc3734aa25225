// Helpers of the LED tests: a captured log, and a simulated machine in a temporary folder.
#pragma once

#include <spdlog/spdlog.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "zolvaserver/common/log_tap.h"
#include "zolvaserver/led/pci_address.h"

namespace zolva::test {

// Catches the default logger's messages (all levels) for its life.
struct LogCapture : ::zolva::testing::CapturedLog {
  LogCapture() : CapturedLog(spdlog::level::trace) {}
};

// A simulated machine made with the machine library's init in a temporary folder and selected
// through ZOLVA_SIMHOST; the PCI device list is scanned anew for it. One at a time.
class TestMachine {
 public:
  // from: host.json members that replace the defaults (as `zolva-simhost init --from`).
  explicit TestMachine(const nlohmann::json& from = nlohmann::json::object());
  ~TestMachine();

  const std::string& dir() const { return dir_; }
  // The native path of the install folder's led_conf.
  std::string led_conf_dir() const;
  // Bytes of a PCI function's configuration file.
  uint32_t config(uint64_t address, uint32_t offset, int width = 1) const;
  void set_config(uint64_t address, uint32_t offset, uint32_t value, int width = 1) const;
  // Adds a PCI function's configuration file after init (host.json's "pci" member takes
  // 16-bit domains only) and scans the bus again.
  void add_function(uint64_t address, const std::vector<uint8_t>& config) const;
  // Journal lines of one call, in order.
  std::vector<nlohmann::json> journal(const std::string& call) const;

 private:
  std::string dir_;
};

// A host.json "pci" entry of a slot port at address (attention and power indicators as
// asked), or of a plain function without PCI Express capability.
nlohmann::json slot_port(uint64_t address, bool attention = true, bool power = true);
nlohmann::json plain_function(uint64_t address);

// Two functions without a slot the tests share: one in segment 0, one in a high segment.
inline constexpr uint64_t kPlain = make_pci_address(0, 0x3B, 0x00, 0);
inline constexpr uint64_t kHigh = make_pci_address(0x10000, 0xAF, 0x03, 1);

}  // namespace zolva::test
