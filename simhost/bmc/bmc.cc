/*
 * Simulates a machine's baseboard management controller: it validates the "bmc" member of
 * host.json, then answers raw IPMI requests from that configuration. A request enters through
 * handle(), which has answer() work out an Outcome without side effects, passing OEM drive
 * requests on to oem_drive(). Only then does handle() apply an injected fault, store a new drive
 * state and write the journal. Drive states live in the machine's shared state rather than in the
 * Bmc object, and drive_states() reads them back from there.
 */
#include "simhost/bmc/bmc.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "simhost/machine/faults.h"
#include "simhost/machine/host_config.h"
#include "simhost/machine/journal.h"
#include "simhost/machine/machine.h"

namespace simhost {
namespace {

using nlohmann::json;

// Does not return, so the parsing code below can use a value right after its check without an else
// branch.
[[noreturn]] void fail(const std::string& member, const std::string& why) {
  throw HostConfigError(fmt::format("host.json: member '{}': {}", member, why));
}

// An unknown key is an error, so a misspelt optional member is reported and not silently replaced
// by its default. The object check comes first because the key loop and the callers' later lookups
// by name rely on it.
void check_members(const json& v, const std::string& member, const std::set<std::string>& ok) {
  if (!v.is_object()) fail(member, "must be an object");
  for (auto it = v.begin(); it != v.end(); ++it)
    if (!ok.count(it.key())) fail(member + "." + it.key(), "unknown member");
}

uint8_t byte_of(const json& v, const std::string& member) {
  // The cast relies on parse_number keeping the value within the 0xFF limit passed to it.
  return static_cast<uint8_t>(parse_number(v, member, 0xFF));
}

// Network function and command of the IPMI and OEM requests the BMC knows.
constexpr uint8_t kNetFnApp = 0x06, kCmdGetSystemInfo = 0x59;
constexpr uint8_t kNetFnOem = 0x30, kCmdOemDrive = 0xD5;
constexpr uint8_t kSysInfoOemParam = 0xDD;

}  // namespace

// What a request comes to: the answer, why it was refused (empty when it was not), and the
// drive state it sets (applied only when no fault fails the request).
struct Bmc::Outcome {
  BmcAnswer answer;
  std::string violation;
  // The key is "bay:slot" in decimal, the value the 16-bit state word from the request.
  std::optional<std::pair<std::string, uint16_t>> set_state;
};

// Generations are matched exactly, not by range: 0x20 and 0x21 share a pair, while 0x22 gets
// nullopt. answer() uses that to refuse OEM drive requests.
std::optional<BmcSubcommands> bmc_subcommands(uint8_t generation) {
  switch (generation) {
    case 0x10:
    case 0x11:
      return BmcSubcommands{0x07, 0x04};
    case 0x20:
    case 0x21:
      return BmcSubcommands{0x17, 0x14};
    case 0x30:
    case 0x31:
    case 0x40:
    case 0x41:
    case 0x50:
    case 0x51:
      return BmcSubcommands{0x37, 0x34};
    default:
      return std::nullopt;
  }
}

// Throws HostConfigError at the first bad member. An absent member keeps the default that
// BmcConfig gives it.
BmcConfig BmcConfig::from_json(const json& v) {
  check_members(v, "bmc", {"transport", "device_path", "generation", "bays", "raw"});
  BmcConfig c;
  if (v.contains("transport")) {
    if (!v["transport"].is_string()) fail("bmc.transport", "must be \"simulated\" or \"device\"");
    c.transport = v["transport"].get<std::string>();
    if (c.transport != "simulated" && c.transport != "device")
      fail("bmc.transport", "must be \"simulated\" or \"device\"");
  }
  if (v.contains("device_path")) {
    if (!v["device_path"].is_string() || v["device_path"].get<std::string>().empty())
      fail("bmc.device_path", "must be a device path such as \"/dev/ipmi0\"");
    c.device_path = v["device_path"].get<std::string>();
  }
  if (v.contains("generation")) c.generation = byte_of(v["generation"], "bmc.generation");
  if (v.contains("bays")) {
    if (!v["bays"].is_array()) fail("bmc.bays", "must be a list of bays");
    for (size_t i = 0; i < v["bays"].size(); ++i) {
      const std::string m = fmt::format("bmc.bays[{}]", i);
      const json& b = v["bays"][i];
      check_members(b, m, {"address", "bay", "slot"});
      PciDeviceConfig where;
      // The order matters: the text must exist and parse before where is read. Device and function
      // are held to 31 and 7 because a request packs them into 5 and 3 bits of one byte.
      if (!b.contains("address") || !b["address"].is_string() ||
          !parse_pci_address(b["address"].get<std::string>(), &where) || where.device > 31 ||
          where.function > 7)
        fail(m + ".address", "must be a PCI address \"DDDD:BB:DD.F\"");
      if (!b.contains("bay") || !b.contains("slot")) fail(m, "needs \"bay\" and \"slot\"");
      Bay bay;
      // Only bus, device and function are kept; a map request carries no PCI domain to compare.
      bay.bus = static_cast<uint8_t>(where.bus);
      bay.device = static_cast<uint8_t>(where.device);
      bay.function = static_cast<uint8_t>(where.function);
      bay.bay = byte_of(b["bay"], m + ".bay");
      bay.slot = byte_of(b["slot"], m + ".slot");
      // The map answer uses 0xFF for a drive with no bay, so a real bay with that number could not
      // be told apart.
      if (bay.bay == 0xFF || bay.slot == 0xFF) fail(m, "bay and slot 0xff mean \"none\"");
      c.bays.push_back(bay);
    }
  }
  if (v.contains("raw")) {
    if (!v["raw"].is_array()) fail("bmc.raw", "must be a list of commands");
    for (size_t i = 0; i < v["raw"].size(); ++i) {
      const std::string m = fmt::format("bmc.raw[{}]", i);
      const json& r = v["raw"][i];
      check_members(r, m, {"netfn", "cmd", "ccode", "data"});
      if (!r.contains("netfn") || !r.contains("cmd")) fail(m, "needs \"netfn\" and \"cmd\"");
      Raw raw;
      raw.netfn = byte_of(r["netfn"], m + ".netfn");
      raw.cmd = byte_of(r["cmd"], m + ".cmd");
      if (r.contains("ccode")) raw.ccode = byte_of(r["ccode"], m + ".ccode");
      if (r.contains("data")) {
        if (!r["data"].is_string()) fail(m + ".data", "must be hex text");
        try {
          raw.data = from_hex(r["data"].get<std::string>());
        } catch (const std::invalid_argument& e) {
          // Rethrown as a HostConfigError, so that the message names the member holding the bad
          // hex text.
          fail(m + ".data", e.what());
        }
      }
      c.raw.push_back(std::move(raw));
    }
  }
  return c;
}

Bmc::Bmc(std::shared_ptr<const Machine> machine, BmcConfig config)
    : machine_(std::move(machine)), config_(std::move(config)) {}

// Returns nullopt only when host.json has no "bmc" member; a malformed one throws. The
// configuration is parsed before machine is moved away, since raw refers to data reached through
// it.
std::optional<Bmc> Bmc::of(std::shared_ptr<const Machine> machine) {
  const json& raw = machine->host().raw;
  if (!raw.is_object() || !raw.contains("bmc")) return std::nullopt;
  BmcConfig config = BmcConfig::from_json(raw["bmc"]);
  return Bmc(std::move(machine), std::move(config));
}

// The generation must be a known one: subs is dereferenced below without a check, and answer() has
// already turned unknown generations away.
Bmc::Outcome Bmc::oem_drive(const BmcRequest& r) const {
  Outcome o;
  const auto subs = bmc_subcommands(config_.generation);
  if (r.data.empty() || (r.data[0] != 0x00 && r.data[0] != 0x01)) {
    o.answer.ccode = kIpmiInvalidField;
    o.violation = "OEM drive request: byte 0 must be 0x01 (map) or 0x00 (set)";
    return o;
  }
  const bool map = r.data[0] == 0x01;
  // Besides matching the request format, the exact length keeps the fixed indexes below in range:
  // up to 7 for a map, up to 19 for a set.
  const size_t want = map ? 8 : 20;
  if (r.data.size() != want) {
    o.answer.ccode = kIpmiBadLength;
    o.violation = fmt::format("OEM drive {} request: {} data bytes, want {}", map ? "map" : "set",
                              r.data.size(), want);
    return o;
  }
  const uint8_t sub = map ? subs->map : subs->set;
  if (r.data[1] != sub) {
    o.answer.ccode = kIpmiInvalidField;
    o.violation = fmt::format("sub-command 0x{:02x}, generation 0x{:02x} takes 0x{:02x}", r.data[1],
                              config_.generation, sub);
    return o;
  }
  if (map) {
    if (r.data[2] != 0x06 || r.data[3] || r.data[4] || r.data[5]) {
      o.answer.ccode = kIpmiInvalidField;
      o.violation = "map request: bytes 2-5 must be 06 00 00 00";
      return o;
    }
    // Byte 7 holds the device in its upper five bits and the function in the lower three: 0x1A is
    // device 3, function 2.
    const uint8_t bus = r.data[6], dev = r.data[7] >> 3, fn = r.data[7] & 7;
    uint8_t bay = 0xFF, slot = 0xFF;
    // An address without a bay is no error: both numbers stay 0xFF in the answer. If two entries
    // share an address, the last one wins.
    for (const auto& b : config_.bays)
      if (b.bus == bus && b.device == dev && b.function == fn) bay = b.bay, slot = b.slot;
    o.answer.data = {sub, 0, 0, 0, 0, bus, r.data[7], bay, slot, 0, 0, 0};
    return o;
  }
  static const uint8_t head[] = {0x0E, 0x00, 0x00, 0x00, 0x0E, 0x00};
  bool ok = std::equal(std::begin(head), std::end(head), r.data.begin() + 2);
  for (size_t i = 12; i < 20; ++i) ok = ok && r.data[i] == 0;
  if (!ok) {
    o.answer.ccode = kIpmiInvalidField;
    o.violation = "set request: bytes 2-7 must be 0e 00 00 00 0e 00 and bytes 12-19 zero";
    return o;
  }
  const uint8_t bay = r.data[8], slot = r.data[9];
  bool known = false;
  // Bay and slot must match within one entry; a bay from one and a slot from another do not count.
  for (const auto& b : config_.bays) known = known || (b.bay == bay && b.slot == slot);
  if (!known) {
    o.answer.ccode = kIpmiNotPresent;
    o.violation =
        fmt::format("set request for bay {} slot {}, which the backplane lacks", bay, slot);
    return o;
  }
  // The state word is little-endian: bytes 0x34 0x12 give 0x1234. It is only proposed here;
  // handle() stores it.
  o.set_state = std::make_pair(fmt::format("{}:{}", bay, slot),
                               static_cast<uint16_t>(r.data[10] | (r.data[11] << 8)));
  return o;
}

Bmc::Outcome Bmc::answer(const BmcRequest& r) const {
  Outcome o;
  // A request for another address or bus gets no completion code at all, and handle() then skips
  // fault injection for it.
  if (r.responder != 0x20 || r.bus != 0) {
    o.answer.delivered = false;
    return o;
  }
  if (r.lun != 0) {
    o.answer.ccode = kIpmiInvalidLun;
    o.violation = fmt::format("LUN {}", r.lun);
    return o;
  }
  if (r.netfn == kNetFnApp && r.cmd == kCmdGetSystemInfo) {
    if (r.data.size() != 4) {
      o.answer.ccode = kIpmiBadLength;
      o.violation = fmt::format("system info request: {} data bytes, want 4", r.data.size());
    } else if (r.data[0] != 0x00 || r.data[1] != kSysInfoOemParam) {
      o.answer.ccode = kIpmiInvalidField;
      o.violation = "system info request: only parameter 0xdd (get) is known";
    } else {
      // The answer is 16 bytes, zero but for the revision, the echoed third request byte and the
      // generation at index 10.
      o.answer.data.assign(16, 0);
      o.answer.data[0] = 0x11;  // parameter revision
      o.answer.data[1] = r.data[2];
      o.answer.data[10] = config_.generation;
    }
    return o;
  }
  if (r.netfn == kNetFnOem && r.cmd == kCmdOemDrive) {
    // Returns before the raw table is searched, so a raw entry for this command has no effect,
    // whatever the generation.
    if (!bmc_subcommands(config_.generation)) {
      o.answer.ccode = kIpmiInvalidCommand;
      return o;
    }
    return oem_drive(r);
  }
  // The first entry with the same network function and command answers; the request's data bytes
  // are not compared.
  for (const auto& raw : config_.raw) {
    if (raw.netfn == r.netfn && raw.cmd == r.cmd) {
      o.answer.ccode = raw.ccode;
      o.answer.data = raw.data;
      return o;
    }
  }
  o.answer.ccode = kIpmiInvalidCommand;
  return o;
}

BmcAnswer Bmc::handle(const BmcRequest& r) const {
  Outcome o = answer(r);
  const json args = {{"netfn", r.netfn}, {"cmd", r.cmd},
                     {"lun", r.lun},     {"sa", r.responder},
                     {"bus", r.bus},     {"data", to_hex(r.data.data(), r.data.size())}};
  if (o.answer.delivered) {
    // Fault rules match on this text: a system info request gives "06/59/" followed by its data in
    // hex.
    const std::string subject =
        fmt::format("{:02x}/{:02x}/{}", r.netfn, r.cmd, to_hex(r.data.data(), r.data.size()));
    if (auto hit = hit_fault(*machine_, "bmc.request", subject)) {
      // Only the low byte of the fault's error fits a completion code. Dropping set_state keeps a
      // failed request from changing the drive.
      o.answer.ccode = static_cast<uint8_t>(hit->error & 0xFF);
      o.set_state.reset();
    }
  }
  if (o.set_state) {
    machine_->state().update([&](json& s) {
      // Indexing creates a null member when "bmc" is absent, so the next check covers both a
      // missing value and one of the wrong type.
      json& bmc = s["bmc"];
      if (!bmc.is_object()) bmc = json::object();
      bmc["drive_states"][o.set_state->first] = o.set_state->second;
    });
  }
  const json result = o.answer.delivered
                          ? json{{"ccode", o.answer.ccode},
                                 {"data", to_hex(o.answer.data.data(), o.answer.data.size())}}
                          : json{{"delivered", false}};
  // Journaled last, so the entry shows the completion code after any fault. A refused request is
  // still recorded as a violation when a fault replaced its code.
  if (o.violation.empty())
    machine_->journal().record("bmc.request", args, result);
  else
    machine_->journal().record_violation("bmc.request", args, result, o.violation);
  return o.answer;
}

std::map<std::string, uint16_t> Bmc::drive_states() const {
  std::map<std::string, uint16_t> out;
  const json s = machine_->state().read();
  // The members are checked first because indexing a const json with a missing key is undefined.
  // With no state stored yet the map is empty.
  if (!s.contains("bmc") || !s["bmc"].is_object() || !s["bmc"].contains("drive_states")) return out;
  for (auto it = s["bmc"]["drive_states"].begin(); it != s["bmc"]["drive_states"].end(); ++it)
    if (it.value().is_number_unsigned()) out[it.key()] = it.value().get<uint16_t>();
  return out;
}

}  // namespace simhost
