#pragma once

#include <cstdint>
#include <string>

#include "zolvaserver/platform/error_domain.h"

namespace zolva {

// What the choice of the LED description file reads of the machine. The production source
// asks the platform layer (get_sysinfo, get_cpu_sku, get_cpu_brand_string); tests give
// their own identities.
class LedMachineIdentity {
 public:
  virtual ~LedMachineIdentity() = default;
  // 0 with the attribute's text ("sys_vendor", "product_name", ... or a property name), or
  // a negative number.
  virtual ErrnoResult get_sysinfo(std::string& out, const std::string& attr) = 0;
  // 0 with "xcc", "mcc" or "none", or a negative number.
  virtual ErrnoResult get_cpu_sku(std::string& out) = 0;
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

// The results of the choice of a LED description file, one meaning each (the numbers are the
// finder's own, not Windows or errno numbers; the cause of a failed platform call is logged).
enum LedConfigResult : int32_t {
  kLedConfigFound = 0,
  kLedIdentityUnreadable = -1,    // the machine's vendor or product name cannot be read
  kLedConfigNoMatch = -2,         // nothing fits (or no led_conf folder)
  kLedFolderUnlisted = -3,        // a folder of led_conf cannot be listed
  kLedYamlMalformed = -5,         // vendor.yaml or index.yaml missing a part or not parsed
  kLedIndexEntryMalformed = -22,  // an index.yaml entry or header of the wrong shape, or a
                                  // condition on a sysinfo attribute that cannot be read
};

// Chooses the vendor's default file (default_mode) or the product file for this machine and
// sets path (a Windows path) on success only.
//
// Folder entries are taken in ascending byte order of their names and "." and ".." are
// never candidates, so the choice is the same on every file system.
LedConfigResult find_led_config_path(std::string& path, bool default_mode, LedMachineIdentity& id,
                                     const LedConfLocation& where);
LedConfigResult find_led_config_path(std::string& path, bool default_mode);

// The vendor folder whose manufacturer list in vendor.yaml holds manufacturer exactly:
// kLedConfigFound, kLedConfigNoMatch (none, or no led_conf folder) or kLedYamlMalformed.
LedConfigResult find_led_vendor_dir(std::string& folder, const std::string& manufacturer,
                                    const LedConfLocation& where);

// The file named by the first entry of product_folder's index.yaml (product_folder is a
// Windows path without a trailing backslash) whose conditions hold: kLedConfigFound,
// kLedConfigNoMatch, kLedIndexEntryMalformed or kLedYamlMalformed.
LedConfigResult match_led_index(std::string& path, const std::string& product_folder,
                                LedMachineIdentity& id, const LedConfLocation& where);

}  // namespace zolva
