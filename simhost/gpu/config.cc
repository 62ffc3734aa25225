/*
 * Turns the "gpu" member of a machine description into a GpuConfig and writes such a config back
 * as JSON. parse_gpu_config drives the work: it rejects unknown members, hands list elements to
 * parse_device and parse_fault, fills up the device list and then looks for duplicates across it.
 * The small getters return a default for an absent member and report a bad one through
 * detail::bad, whose exception ends the whole parse, so a caller gets either a complete config or
 * none. gpu_config_to_json goes the other way and replaces "use the default" zeros with actual
 * values.
 */
#include "simhost/gpu/config.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <set>
#include <stdexcept>

namespace simhost::gpu {

namespace detail {

void bad(const std::string& path, const std::string& why) {
  throw std::invalid_argument(fmt::format("{}: {}", path, why));
}

}  // namespace detail

namespace {

using detail::bad;

using nlohmann::json;

// Runs before the getters so that they can rely on j being an object. It refuses misspelt members,
// which would otherwise silently fall back to their defaults; missing members are not an error.
void check_members(const json& j, const std::string& path, const std::set<std::string>& known) {
  if (!j.is_object()) bad(path, "expected an object");
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!known.count(it.key())) bad(path + "." + it.key(), "unknown member");
  }
}

std::uint64_t get_uint(const json& j, const std::string& key, const std::string& path,
                       std::uint64_t def, std::uint64_t max = UINT64_MAX) {
  if (!j.contains(key)) return def;
  const json& v = j.at(key);
  // The JSON library keeps signed and unsigned integers apart. A signed value is therefore
  // accepted if it isn't negative, and the sign is tested before the conversion to unsigned, which
  // would turn -1 into a huge number.
  if (!v.is_number_integer() || (!v.is_number_unsigned() && v.get<std::int64_t>() < 0)) {
    bad(path + "." + key, "expected a non-negative integer");
  }
  std::uint64_t u = v.get<std::uint64_t>();
  // The limit also protects callers that cast the result to int or unsigned.
  if (u > max) bad(path + "." + key, fmt::format("{} is above the limit {}", u, max));
  return u;
}

bool get_bool(const json& j, const std::string& key, const std::string& path, bool def) {
  if (!j.contains(key)) return def;
  if (!j.at(key).is_boolean()) bad(path + "." + key, "expected true or false");
  return j.at(key).get<bool>();
}

std::string get_string(const json& j, const std::string& key, const std::string& path,
                       const std::string& def) {
  if (!j.contains(key)) return def;
  if (!j.at(key).is_string()) bad(path + "." + key, "expected a text");
  return j.at(key).get<std::string>();
}

// The caller must make sure that from + n does not exceed the length, as nothing here checks it.
// The cast matters because isxdigit is undefined for negative char values.
bool is_hex(const std::string& s, size_t from, size_t n) {
  for (size_t i = from; i < from + n; ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

std::string normalise_uuid(std::string u, const std::string& path) {
  // GPU-8-4-4-4-12
  static constexpr size_t kDash[] = {12, 17, 22, 27};
  // The length is tested first, and each later test is joined with &&, so a text of the wrong
  // length is never indexed at the dash or digit positions.
  bool ok = u.size() == 40 && u.compare(0, 4, "GPU-") == 0;
  for (size_t d : kDash) ok = ok && u[d] == '-';
  ok = ok && is_hex(u, 4, 8) && is_hex(u, 13, 4) && is_hex(u, 18, 4) && is_hex(u, 23, 4) &&
       is_hex(u, 28, 12);
  if (!ok)
    bad(path, fmt::format("expected \"GPU-xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx\", got \"{}\"", u));
  // Lower case gives each UUID a single spelling, which the duplicate check in parse_gpu_config
  // depends on. The loop starts at 4 to keep the "GPU-" prefix in capitals.
  for (size_t i = 4; i < u.size(); ++i) u[i] = static_cast<char>(std::tolower(u[i]));
  return u;
}

void parse_pci(const std::string& text, const std::string& path, DeviceConfig& d) {
  unsigned dom = 0, bus = 0, dev = 0, fn = 0;
  char tail = 0;
  // Exactly four conversions means that nothing follows the function digit, since any further
  // character would be stored in tail and make five. The length test adds what sscanf doesn't
  // enforce, the leading zeros: "0:3b:0.0" yields four numbers but has 8 characters instead of 12.
  if (std::sscanf(text.c_str(), "%4x:%2x:%2x.%1x%c", &dom, &bus, &dev, &fn, &tail) != 4 ||
      text.size() != 12 || dev > 31 || fn != 0) {
    bad(path, fmt::format("expected \"dddd:bb:dd.0\" (hexadecimal), got \"{}\"", text));
  }
  d.pci_domain = dom;
  d.pci_bus = bus;
  d.pci_device = dev;
}

// Accepts the name or its number. Mode 1 is refused in both forms, so a parsed config holds 0, 2
// or 3. Unmatched texts, other numbers and other types all fall through to the final call to bad,
// which never returns; that is why no return statement follows it.
int parse_compute_mode(const json& v, const std::string& path) {
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    if (s == "default") return 0;
    if (s == "prohibited") return 2;
    if (s == "exclusive_process") return 3;
  } else if (v.is_number_integer()) {
    std::int64_t m = v.get<std::int64_t>();
    if (m == 0 || m == 2 || m == 3) return static_cast<int>(m);
  }
  bad(path, "expected \"default\", \"prohibited\" or \"exclusive_process\" (0, 2 or 3)");
}

bool parse_driver_model(const json& v, const std::string& path) {
  if (v.is_string()) {
    if (v.get<std::string>() == "TCC") return true;
    if (v.get<std::string>() == "WDDM") return false;
  }
  bad(path, "expected \"TCC\" or \"WDDM\"");
}

DeviceConfig parse_device(const json& j, unsigned index, const std::string& path) {
  check_members(j, path,
                {"name", "pci", "uuid", "multiprocessors", "compute_capability", "memory_mib",
                 "sm_clock_mhz", "mem_clock_mhz", "driver_model", "pending_driver_model",
                 "compute_mode", "stack_size", "p2p_tokens", "shared_mem_per_block_optin"});
  DeviceConfig d;
  // Bus and UUID defaults depend on the index, so devices that name neither still differ: index 0
  // gets bus 0x3b and index 1 gets 0x3c. They are set first so that explicit members can replace
  // them.
  d.pci_bus = 0x3b + index;
  d.uuid = default_uuid(index);
  d.name = get_string(j, "name", path, d.name);
  if (d.name.empty() || d.name.size() > 95) bad(path + ".name", "expected 1 to 95 characters");
  if (j.contains("pci")) parse_pci(get_string(j, "pci", path, ""), path + ".pci", d);
  if (j.contains("uuid")) d.uuid = normalise_uuid(get_string(j, "uuid", path, ""), path + ".uuid");
  d.multiprocessors = static_cast<int>(get_uint(j, "multiprocessors", path, 20, 1024));
  if (d.multiprocessors == 0) bad(path + ".multiprocessors", "expected at least 1");
  if (j.contains("compute_capability")) {
    const std::string cc = get_string(j, "compute_capability", path, "");
    int major = -1, minor = -1;
    char tail = 0;
    // Two conversions are required: "8" gives one and "8.6x" gives three, so both are refused,
    // while "8.6" passes.
    if (std::sscanf(cc.c_str(), "%d.%d%c", &major, &minor, &tail) != 2 || major < 1 || major > 99 ||
        minor < 0 || minor > 9) {
      bad(path + ".compute_capability", fmt::format("expected \"major.minor\", got \"{}\"", cc));
    }
    d.cc_major = major;
    d.cc_minor = minor;
  }
  // The limit of 512 * 1024 MiB keeps the shift to bytes far below 64 bits. The default of 8 GiB
  // is converted to 8192 MiB here and back again below.
  std::uint64_t mib = get_uint(j, "memory_mib", path, d.memory_bytes >> 20, 512 * 1024);
  if (mib < 256) bad(path + ".memory_mib", "expected at least 256");
  d.memory_bytes = mib << 20;
  d.sm_clock_mhz = static_cast<unsigned>(get_uint(j, "sm_clock_mhz", path, 1800, 10000));
  d.mem_clock_mhz = static_cast<unsigned>(get_uint(j, "mem_clock_mhz", path, 7000, 100000));
  if (j.contains("driver_model"))
    d.tcc = parse_driver_model(j.at("driver_model"), path + ".driver_model");
  // Without its own member the pending model follows the current one, so naming just "WDDM"
  // doesn't describe a switch waiting for a reboot. This has to come after driver_model is parsed.
  d.pending_tcc = d.tcc;
  if (j.contains("pending_driver_model")) {
    d.pending_tcc =
        parse_driver_model(j.at("pending_driver_model"), path + ".pending_driver_model");
  }
  if (j.contains("compute_mode"))
    d.compute_mode = parse_compute_mode(j.at("compute_mode"), path + ".compute_mode");
  d.stack_size = get_uint(j, "stack_size", path, d.stack_size, 1 << 20);
  d.p2p_tokens = get_bool(j, "p2p_tokens", path, false);
  // An absent member stays 0 here; gpu_config_to_json looks up the value for the compute
  // capability.
  d.shared_mem_per_block_optin = get_uint(j, "shared_mem_per_block_optin", path, 0, 1 << 20);
  return d;
}

FaultRule parse_fault(const json& j, const std::string& path) {
  check_members(j, path, {"call", "match", "nth", "count", "error"});
  FaultRule r;
  r.call = get_string(j, "call", path, "");
  if (r.call.empty()) bad(path + ".call", "expected the name of a runtime function");
  r.match = get_string(j, "match", path, "");
  r.nth = get_uint(j, "nth", path, 1);
  if (r.nth == 0) bad(path + ".nth", "calls are counted from 1");
  // Unlike nth, a count of 0 is valid and means that the fault never ends.
  r.count = get_uint(j, "count", path, 1);
  if (j.contains("error")) {
    if (!j.at("error").is_number_integer()) bad(path + ".error", "expected an error number");
    r.error = j.at("error").get<int>();
    if (r.error == 0) bad(path + ".error", "0 is success, not a fault");
  }
  return r;
}

}  // namespace

std::string default_uuid(unsigned index) {
  // The result already has the 40-character lower-case form that normalise_uuid produces, so it
  // can be compared with parsed UUIDs directly. Index 0 ends in 000000000001.
  return fmt::format("GPU-7a6f6c76-0000-4000-8000-{:012x}", index + 1);
}

// The tests run from old to new, and a major version above 9 takes the last value, the same one
// that 8.6 gets.
std::uint64_t default_shared_optin(int major, int minor) {
  if (major < 7) return 49152;
  if (major == 7) return minor == 0 ? 98304 : 65536;
  if (major == 8) return minor == 0 ? 166912 : 101376;
  if (major == 9) return 232448;
  return 101376;
}

GpuConfig parse_gpu_config(const json& gpu) {
  GpuConfig c;
  // A new GpuConfig already holds one device, but without a UUID. Filling it in before the null
  // test makes the early return a usable one-device config.
  c.devices[0].uuid = default_uuid(0);
  if (gpu.is_null()) return c;
  const std::string path = "gpu";
  check_members(gpu, path,
                {"driver", "driver_version", "runtime_version", "device_count", "devices", "faults",
                 "kernels"});
  c.driver = get_bool(gpu, "driver", path, true);
  c.driver_version = static_cast<int>(get_uint(gpu, "driver_version", path, 12020, 99999));
  c.runtime_version = static_cast<int>(get_uint(gpu, "runtime_version", path, 0, 99999));
  // Removes that initial device; otherwise the listed devices would be added behind it and their
  // positions would no longer match their indexes.
  c.devices.clear();
  if (gpu.contains("devices")) {
    const json& list = gpu.at("devices");
    if (!list.is_array()) bad(path + ".devices", "expected a list");
    for (size_t i = 0; i < list.size(); ++i) {
      c.devices.push_back(
          parse_device(list[i], static_cast<unsigned>(i), fmt::format("gpu.devices[{}]", i)));
    }
  }
  // Without device_count the list decides, with at least one device. A count above the list length
  // asks for extra default devices, while a smaller one is an error and drops nothing.
  std::uint64_t count =
      get_uint(gpu, "device_count", path, std::max<size_t>(c.devices.size(), 1), 16);
  if (count < c.devices.size()) {
    bad(path + ".device_count",
        fmt::format("{} is fewer than the {} devices listed", count, c.devices.size()));
  }
  while (c.devices.size() < count) {
    // The current size is the new device's index. With two devices listed and a count of 4,
    // indexes 2 and 3 are added on buses 0x3d and 0x3e.
    c.devices.push_back(
        parse_device(json::object(), static_cast<unsigned>(c.devices.size()), path));
  }
  // Runs after the list is filled up so that defaults are compared too. If device 0 is put at
  // 0000:3c:00.0 and device 1 names no address, both are on bus 0x3c and the error names
  // gpu.devices[1].pci.
  std::set<std::string> uuids, pcis;
  for (size_t i = 0; i < c.devices.size(); ++i) {
    const DeviceConfig& d = c.devices[i];
    if (!uuids.insert(d.uuid).second) bad(fmt::format("gpu.devices[{}].uuid", i), "used twice");
    if (!pcis.insert(fmt::format("{}:{}:{}", d.pci_domain, d.pci_bus, d.pci_device)).second) {
      bad(fmt::format("gpu.devices[{}].pci", i), "used twice");
    }
  }
  if (gpu.contains("faults")) {
    const json& list = gpu.at("faults");
    if (!list.is_array()) bad(path + ".faults", "expected a list");
    for (size_t i = 0; i < list.size(); ++i) {
      c.faults.push_back(parse_fault(list[i], fmt::format("gpu.faults[{}]", i)));
    }
  }
  if (gpu.contains("kernels")) {
    const json& k = gpu.at("kernels");
    const std::string kp = path + ".kernels";
    check_members(k, kp, {"step_ms", "sectors_per_step"});
    c.kernels.step_ms = static_cast<unsigned>(get_uint(k, "step_ms", kp, 2, 1000));
    // get_uint checks just the upper limit, so zero needs its own test here and for
    // sectors_per_step.
    if (c.kernels.step_ms == 0) bad(kp + ".step_ms", "must be at least 1");
    c.kernels.sectors_per_step = get_uint(k, "sectors_per_step", kp, 1ull << 20, 1ull << 40);
    if (c.kernels.sectors_per_step == 0) bad(kp + ".sectors_per_step", "must be at least 1");
  }
  return c;
}

// Writes the member names that the parser's check_members calls accept, so a member added to one
// side has to be added to the other.
nlohmann::json gpu_config_to_json(const GpuConfig& c) {
  static constexpr const char* kModes[] = {"default", "exclusive_thread", "prohibited",
                                           "exclusive_process"};
  json j;
  j["driver"] = c.driver;
  j["driver_version"] = c.driver_version;
  // The resolved version is written, so editing driver_version in the stored text later does not
  // move runtime_version with it.
  j["runtime_version"] = c.runtime_version ? c.runtime_version : c.driver_version;
  j["device_count"] = c.devices.size();
  j["devices"] = json::array();
  for (const DeviceConfig& d : c.devices) {
    json dj;
    dj["name"] = d.name;
    // The zero padding yields the 12 characters that parse_pci insists on.
    dj["pci"] = fmt::format("{:04x}:{:02x}:{:02x}.0", d.pci_domain, d.pci_bus, d.pci_device);
    dj["uuid"] = d.uuid;
    dj["multiprocessors"] = d.multiprocessors;
    dj["compute_capability"] = fmt::format("{}.{}", d.cc_major, d.cc_minor);
    dj["memory_mib"] = d.memory_bytes >> 20;
    dj["sm_clock_mhz"] = d.sm_clock_mhz;
    dj["mem_clock_mhz"] = d.mem_clock_mhz;
    dj["driver_model"] = d.tcc ? "TCC" : "WDDM";
    dj["pending_driver_model"] = d.pending_tcc ? "TCC" : "WDDM";
    // The mask keeps the index inside the four-entry table for whatever value the config holds.
    dj["compute_mode"] = kModes[d.compute_mode & 3];
    dj["stack_size"] = d.stack_size;
    dj["p2p_tokens"] = d.p2p_tokens;
    dj["shared_mem_per_block_optin"] = d.shared_mem_per_block_optin
                                           ? d.shared_mem_per_block_optin
                                           : default_shared_optin(d.cc_major, d.cc_minor);
    j["devices"].push_back(dj);
  }
  j["faults"] = json::array();
  for (const FaultRule& f : c.faults) {
    j["faults"].push_back({{"call", f.call},
                           {"match", f.match},
                           {"nth", f.nth},
                           {"count", f.count},
                           {"error", f.error}});
  }
  j["kernels"] = {{"step_ms", c.kernels.step_ms}, {"sectors_per_step", c.kernels.sectors_per_step}};
  return j;
}

}  // namespace simhost::gpu
