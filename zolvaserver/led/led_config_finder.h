#pragma once

#include <cstdint>
#include <string>

namespace zolva {

// What the choice of the LED description file reads of the machine. The production source
// asks the platform layer (get_sysinfo, get_cpu_sku, get_cpu_brand_string); tests give
// their own identities.
class LedMachineIdentity {
 public:
  virtual ~LedMachineIdentity() = default;
  // 0 with the attribute's text ("sys_vendor", "product_name", ... or a property name), or
  // a negative number.
  virtual int32_t get_sysinfo(std::string& out, const std::string& attr) = 0;
  // 0 with "xcc", "mcc" or "none", or a negative number.
  virtual int32_t get_cpu_sku(std::string& out) = 0;
  virtual std::string get_cpu_brand_string() = 0;
};

// The identity of the machine the service runs on.
LedMachineIdentity& platform_machine_identity();

// Where the LED description files live: led_conf_dir is the Windows path of the install
// folder's led_conf, ending with a backslash; native maps a Windows path to the path that
// file-system calls and yaml-cpp take.
struct LedConfLocation {
  std::string led_conf_dir;
  std::string (*native)(const std::string&) = nullptr;  // never null
};

// The install folder's led_conf of the simulated or real machine.
LedConfLocation platform_led_conf_location();

// Chooses the vendor's default file (default_mode) or the product file for this machine and
// sets path (a Windows path) on success only. 0, or a negative number: -1 the identity
// cannot be read, -2 nothing fits, -5 a malformed vendor.yaml/index.yaml, -22 a malformed
// index.yaml entry, or a negated Windows error when a folder cannot be listed.
//
// Folder entries are taken in ascending byte order of their names and "." and ".." are
// never candidates, so the choice is the same on every file system.
int32_t find_led_config_path(std::string& path, bool default_mode, LedMachineIdentity& id,
                             const LedConfLocation& where);
int32_t find_led_config_path(std::string& path, bool default_mode);

// The vendor folder whose manufacturer list in vendor.yaml holds manufacturer exactly.
// 0, -2 (none, or no led_conf folder) or -5 (vendor.yaml missing or malformed).
int32_t find_led_vendor_dir(std::string& folder, const std::string& manufacturer,
                            const LedConfLocation& where);

// The file named by the first entry of product_folder's index.yaml (product_folder is a
// Windows path without a trailing backslash) whose conditions hold. 0, -2, -22 or -5.
int32_t match_led_index(std::string& path, const std::string& product_folder,
                        LedMachineIdentity& id, const LedConfLocation& where);

}  // namespace zolva
