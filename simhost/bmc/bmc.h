// The simulated baseboard management controller of a simulated machine (host.json member
// "bmc"). It answers raw IPMI requests as a server's BMC would for the requests the service
// sends: the OEM system-information parameter that gives the server generation, the drive
// bay/slot map of a PCI function, the drive state of a bay, and any raw command listed in
// host.json (the LED enable command). Every request is journalled ("bmc.request", request
// and answer bytes in hex); a malformed one is answered with the IPMI completion code a BMC
// gives and journalled as a violation.
//
// The request records are decoded here from the IPMI and OEM tables on their own, never with
// the service's encoders.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace simhost {

class Machine;

// IPMI completion codes the simulated BMC gives.
inline constexpr uint8_t kIpmiOk = 0x00;
inline constexpr uint8_t kIpmiInvalidCommand = 0xC1;
inline constexpr uint8_t kIpmiInvalidLun = 0xC2;
inline constexpr uint8_t kIpmiBadLength = 0xC7;
inline constexpr uint8_t kIpmiNotPresent = 0xCB;
inline constexpr uint8_t kIpmiInvalidField = 0xCC;

struct BmcRequest {
  uint8_t netfn = 0, cmd = 0, lun = 0, responder = 0x20, bus = 0;
  std::vector<uint8_t> data;
};

struct BmcAnswer {
  bool delivered = true;  // false: the request named another responder or bus, and
                          // nothing answers it (the transport times out)
  uint8_t ccode = kIpmiOk;
  std::vector<uint8_t> data;  // the bytes after the completion code
};

// host.json "bmc", checked.
struct BmcConfig {
  std::string transport = "simulated";     // or "device": the kernel's IPMI device
  std::string device_path = "/dev/ipmi0";  // for "device"
  uint8_t generation = 0x30;               // the server generation code the BMC reports
  struct Bay {
    uint8_t bus = 0, device = 0, function = 0;
    uint8_t bay = 0, slot = 0;
  };
  std::vector<Bay> bays;  // PCI function -> drive bay and slot
  struct Raw {
    uint8_t netfn = 0, cmd = 0, ccode = kIpmiOk;
    std::vector<uint8_t> data;  // answer bytes
  };
  std::vector<Raw> raw;  // further commands the BMC answers

  // Throws HostConfigError naming the member ("bmc.bays[0].bay").
  static BmcConfig from_json(const nlohmann::json& v);
};

class Bmc {
 public:
  Bmc(std::shared_ptr<const Machine> machine, BmcConfig config);

  // The machine's BMC, or nothing when host.json has no "bmc" member. Throws
  // HostConfigError for a malformed member.
  static std::optional<Bmc> of(std::shared_ptr<const Machine> machine);

  const BmcConfig& config() const { return config_; }

  // Answers one request and journals it. A fault at point "bmc.request" (subject
  // "NN/CC/<data hex>", lower case) replaces the answer's completion code by the fault's
  // error number (its low 8 bits) and keeps the answer bytes: a BMC that fails a command
  // may still leave data behind.
  BmcAnswer handle(const BmcRequest& request) const;

  // Drive state codes set by "set drive state" requests so far, by "bay:slot", from
  // state.json (member bmc.drive_states).
  std::map<std::string, uint16_t> drive_states() const;

 private:
  struct Outcome;
  Outcome answer(const BmcRequest& r) const;
  Outcome oem_drive(const BmcRequest& r) const;

  std::shared_ptr<const Machine> machine_;
  BmcConfig config_;
};

// The map and set sub-commands of a server generation, or nothing for an unknown one.
struct BmcSubcommands {
  uint8_t map, set;
};
std::optional<BmcSubcommands> bmc_subcommands(uint8_t generation);

}  // namespace simhost
