// host.json: the authored description of a simulated machine, parsed and checked.
//
// Members this file knows are checked strictly (an error names the member, "cpu.logical_count");
// top-level members it does not know belong to other parts of simhost (drives, kernel driver,
// GPU, ...) and are kept untouched in `raw` for them to read. simhost/README.md documents every
// member.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace simhost {

// A malformed host.json; what() names the member ("host.json: member 'cpu.brand': ...").
struct HostConfigError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

namespace detail {
// For the parsers of host.json's parts: throws the HostConfigError that names `member`.
[[noreturn]] void fail(const std::string& member, const std::string& why);
// The member as a text; a HostConfigError when it is not one.
std::string text(const nlohmann::json& v, const std::string& member);
}  // namespace detail

struct WindowsConfig {
  std::string program_files = "C:\\Program Files";  // SHGetSpecialFolderPathA(CSIDL_PROGRAM_FILES)
  std::string windows_dir = "C:\\Windows";          // CSIDL_WINDOWS; System32 below it
  std::string current_dir = "C:\\Windows\\System32";  // base of relative paths
  std::map<char, std::string> drives{{'C', "C"}};     // upper-case letter -> folder under fs/
};

struct CpuConfig {
  std::string brand = "Intel(R) Xeon(R) Gold 6338 CPU @ 2.00GHz";  // CPUID 0x80000002..4
  uint32_t logical_count = 16;
};

// One WMI object: property name -> value (text, number, boolean or null).
using WmiObjectConfig = nlohmann::json;

struct WmiConfig {
  // namespace as written ("ROOT\\CIMV2") -> class name -> objects in enumeration order.
  // Namespace and class names compare case-insensitively.
  std::map<std::string, std::map<std::string, std::vector<WmiObjectConfig>>> namespaces;
  // Result of a step of every query ("CoInitializeEx", "CoInitializeSecurity",
  // "CoCreateInstance", "ConnectServer", "CoSetProxyBlanket", "ExecQuery", "Next", "Get"), and
  // of every method call ("GetObject", "GetMethod", "SpawnInstance", "Put", "ExecMethod").
  std::map<std::string, int32_t> steps;
};

struct RegistryValueConfig {
  uint32_t type = 4;          // REG_SZ 1, REG_EXPAND_SZ 2, REG_BINARY 3, REG_DWORD 4, ...
  std::vector<uint8_t> data;  // the value's bytes as RegGetValue hands them out
};
// Key path "HKLM\\SYSTEM\\..." (root spelled short) -> value name -> value.
using RegistryConfig = std::map<std::string, std::map<std::string, RegistryValueConfig>>;

struct PciDeviceConfig {
  uint32_t domain = 0, bus = 0, device = 0, function = 0;
  std::vector<uint8_t> config;  // the whole configuration space (256 or 4096 bytes)
  std::string address() const;  // "DDDD:BB:DD.F", lower-case hex
};

struct CommandConfig {
  std::string match;   // glob (* and ?) over the whole command line
  std::string output;  // bytes written to the child's standard output
  uint32_t exit_code = 0;
  uint32_t delay_ms = 0;  // the child runs this long before it writes and exits
};

struct HostConfig {
  WindowsConfig windows;
  CpuConfig cpu;
  WmiConfig wmi;
  RegistryConfig registry;
  std::vector<PciDeviceConfig> pci;
  std::vector<CommandConfig> commands;
  nlohmann::json faults = nlohmann::json::array();  // checked; seeds state.json
  nlohmann::json raw;  // the whole document, for members owned elsewhere
};

// Checks and parses a host.json document. Throws HostConfigError naming the member.
HostConfig parse_host_config(const nlohmann::json& doc);

// Registry helpers shared with the w32 registry and the tool.
// "HKEY_LOCAL_MACHINE\\A\\B" or "HKLM/A/B" -> "HKLM\\A\\B"; empty when the root is unknown.
std::string canonical_registry_key(const std::string& key);
// A value as host.json and state.json write it: a number (REG_DWORD), a text (REG_SZ) or
// {"type": "REG_QWORD", "data": ...}. Throws HostConfigError with `member` on a bad value.
RegistryValueConfig parse_registry_value(const nlohmann::json& v, const std::string& member);
nlohmann::json registry_value_to_json(const RegistryValueConfig& v);

// Number members accept a JSON integer or a text in decimal or 0x-hex.
uint64_t parse_number(const nlohmann::json& v, const std::string& member, uint64_t max);
int32_t parse_hresult(const nlohmann::json& v, const std::string& member);

// Parses "DDDD:BB:DD.F" (domain optional). Returns false on bad text.
bool parse_pci_address(const std::string& text, PciDeviceConfig* out);

}  // namespace simhost
