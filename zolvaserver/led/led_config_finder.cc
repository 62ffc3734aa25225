/*
 * Finds the YAML file that describes the LEDs of this machine. The system vendor is looked up in
 * vendor.yaml to get a vendor folder; there either default.yaml is taken, or the first entry whose
 * name occurs in the product name. A matching file is the result itself, while a matching folder
 * has an index.yaml whose entries are tested against the machine's identity. Paths are kept in
 * Windows form and turned into native ones only for file access. YAML and pattern errors are
 * thrown inside and become result codes in the two functions that read YAML.
 */
#include "zolvaserver/led/led_config_finder.h"

#include <spdlog/spdlog.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <regex>
#include <system_error>
#include <vector>

#include "zolvaserver/led/led_config_parser.h"
#include "zolvaserver/platform/error_domain.h"

namespace zolva {
namespace fs = std::filesystem;
namespace {

// Windows error codes of a failed folder listing, from the errno of the Linux call.
uint32_t windows_error_of(const std::error_code& ec) {
  switch (ec.value()) {
    case ENOENT:
      return 3;  // ERROR_PATH_NOT_FOUND
    case ENOTDIR:
      return 267;  // ERROR_DIRECTORY
    case EACCES:
    case EPERM:
      return 5;  // ERROR_ACCESS_DENIED
    case ENOMEM:
      return 8;  // ERROR_NOT_ENOUGH_MEMORY
    default:
      return 31;  // ERROR_GEN_FAILURE
  }
}

// Takes the errno with either sign, so -2 and 2 give the same text.
std::string error_text_of(ErrnoResult rc) {
  const int n = rc.value();
  return std::error_code(n < 0 ? -n : n, std::generic_category()).message();
}

// The names in a folder in ascending byte order ("." and ".." are not entries). Returns the
// negated Windows error after the warning when the folder cannot be listed.
WinResult list_folder(const std::string& win_path, const LedConfLocation& where,
                      std::vector<std::string>& names) {
  std::error_code ec;
  fs::directory_iterator it(where.native(win_path), ec);
  // A failed increment sets ec and ends the loop, so the check below covers errors both on opening
  // and midway. In the latter case names already holds some entries, which callers must ignore.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec))
    names.push_back(it->path().filename().string());
  if (ec) {
    const uint32_t code = windows_error_of(ec);
    spdlog::warn("Failed to open {}: {}", win_path, code);
    return win_result(code);
  }
  // directory_iterator gives no particular order; sorting makes the choice of the first matching
  // name repeatable.
  std::sort(names.begin(), names.end());
  return 0;
}

// With the error_code overload a path that cannot be examined counts as missing instead of
// throwing.
bool exists_at(const std::string& win_path, const LedConfLocation& where) {
  std::error_code ec;
  return fs::exists(where.native(win_path), ec);
}

// The whole text must match: "AB" does not match "AB 12", but "AB.*" does. An ill-formed pattern
// throws, which match_led_index reports as malformed YAML.
bool full_match(const std::string& pattern, const std::string& text) {
  return std::regex_match(text, std::regex(pattern, std::regex::ECMAScript));
}

// The processor die class, read once per lookup. One that cannot be read (the PCI device that
// carries it is absent, or PCI access fails) is "none": the plain description is chosen, never
// that of a die class the machine may not have; the log says so once.
class DieClass {
 public:
  explicit DieClass(LedMachineIdentity& id) : id_(id) {}
  const std::string& get() {
    if (read_) return value_;
    // Set before the read, so that a failure is not retried or logged again for the next entry.
    read_ = true;
    const ErrnoResult r = id_.get_cpu_sku(value_);
    if (r != 0) {
      value_ = "none";
      spdlog::warn("Failed to get cpu sku {}: the LED description for cpu_sku \"none\" is chosen",
                   error_text_of(r));
    }
    return value_;
  }

 private:
  LedMachineIdentity& id_;
  bool read_ = false;
  std::string value_;
};

// One index.yaml entry's conditions; false when one of them fails. Gives
// kLedIndexEntryMalformed through rc when a sysinfo attribute cannot be read (the lookup ends
// there).
bool entry_matches(const YAML::Node& conds, LedMachineIdentity& id, DieClass& die_class,
                   LedConfigResult& rc) {
  // The conditions are joined by AND, and an absent one puts no limit on the machine.
  bool matched = true;
  const YAML::Node sysinfo = conds["sysinfo"];
  if (sysinfo.IsDefined()) {
    // An empty "sysinfo:" is null and has no attributes to fail, so it passes. Other non-map
    // values throw, and match_led_index turns that into kLedYamlMalformed.
    if (!sysinfo.IsMap() && !sysinfo.IsNull()) throw std::runtime_error("\"sysinfo\" is not a map");
    for (const auto& attr : sysinfo) {
      const std::string name = attr.first.as<std::string>();
      const std::string pattern = attr.second.as<std::string>();
      std::string value;
      const ErrnoResult r = id.get_sysinfo(value, name);
      if (r != 0) {
        spdlog::warn("Failed to get sysinfo attr {}, {}", name, error_text_of(r));
        // The code in rc sets this apart from a plain mismatch, which would let the lookup go on
        // to the next entry.
        rc = kLedIndexEntryMalformed;
        return false;
      }
      if (!full_match(pattern, value)) {
        matched = false;
        // Attributes after the first mismatch are not read, so one that is unreadable there does
        // not end the lookup.
        break;
      }
    }
  }
  const YAML::Node sku = conds["cpu_sku"];
  if (sku.IsDefined()) {
    // The die class is compared as exact text, not as a pattern. It is read only when an entry
    // names cpu_sku, even if sysinfo has already failed to match.
    if (sku.as<std::string>() != die_class.get()) matched = false;
  }
  const YAML::Node gen = conds["cpu_gen"];
  if (gen.IsDefined()) {
    const std::string pattern = gen.as<std::string>();
    if (!full_match(pattern, id.get_cpu_brand_string())) matched = false;
  }
  return matched;
}

}  // namespace

// Compares the manufacturer exactly, including case and spaces, with the makers listed under each
// folder name. A maker listed under two folders gets the one that sorts first. folder is written
// only on success.
LedConfigResult find_led_vendor_dir(std::string& folder, const std::string& manufacturer,
                                    const LedConfLocation& where) {
  if (!exists_at(where.led_conf_dir, where)) {
    spdlog::info("Missing vendor list in {}", where.led_conf_dir);
    return kLedConfigNoMatch;
  }
  // The name is appended without a separator, so led_conf_dir has to end with one.
  const std::string list_path = where.led_conf_dir + "vendor.yaml";
  try {
    const YAML::Node doc = load_led_yaml(where.native(list_path));
    const YAML::Node vendors = doc["vendors"];
    if (!vendors.IsDefined()) {
      spdlog::info("Not a LED supported vendor \"{}\"", manufacturer);
      return kLedConfigNoMatch;
    }
    // As a whole into an ordered map: folder names in ascending byte order.
    const auto table = vendors.as<std::map<std::string, std::vector<std::string>>>();
    // The conversion above covers the whole table, so one entry that is not a list of strings
    // throws and fails the lookup even when another would have matched.
    for (const auto& [name, makers] : table) {
      if (std::find(makers.begin(), makers.end(), manufacturer) != makers.end()) {
        folder = name;
        return kLedConfigFound;
      }
    }
  } catch (const std::exception& e) {
    spdlog::error("Failed to parse {}: {}", list_path, e.what());
    return kLedYamlMalformed;
  }
  spdlog::info("Not a LED supported vendor \"{}\"", manufacturer);
  return kLedConfigNoMatch;
}

// Returns the first entry whose conditions all hold, so a broad entry placed before a narrow one
// hides it. path is written only on a match.
LedConfigResult match_led_index(std::string& path, const std::string& product_folder,
                                LedMachineIdentity& id, const LedConfLocation& where) {
  const std::string index_path = product_folder + "\\index.yaml";
  if (!exists_at(index_path, where)) {
    spdlog::warn("Missing index.yaml in {}", product_folder);
    return kLedConfigNoMatch;
  }
  try {
    const YAML::Node doc = load_led_yaml(where.native(index_path));
    if (!doc.IsMap() || !doc["index"].IsDefined()) {
      spdlog::warn("Invalid index.yaml header format in {}", product_folder);
      return kLedIndexEntryMalformed;
    }
    const YAML::Node index = doc["index"];
    if (!index.IsMap()) {
      spdlog::warn("Invalid index.yaml index format in {}", product_folder);
      return kLedIndexEntryMalformed;
    }
    // Shared by all entries of this index, so the die class is read at most once per lookup.
    DieClass die_class(id);
    for (const auto& entry : index) {
      const std::string name = entry.first.as<std::string>();
      const YAML::Node conds = entry.second;
      // An entry without conditions would match every machine, so it is rejected as malformed and
      // ends the lookup.
      if (!conds.IsMap() || conds.size() == 0) {
        spdlog::warn("Invalid index.yaml attribute format in {}", product_folder);
        return kLedIndexEntryMalformed;
      }
      LedConfigResult rc = kLedConfigFound;
      const bool matched = entry_matches(conds, id, die_class, rc);
      if (rc != kLedConfigFound) return rc;
      if (matched) {
        // An entry named "a" in folder "X1" gives a path ending in "X1\a.yaml".
        path = product_folder + "\\" + name + ".yaml";
        return kLedConfigFound;
      }
    }
  } catch (const std::exception& e) {
    spdlog::error("Failed to parse {}: {}", index_path, e.what());
    return kLedYamlMalformed;
  }
  spdlog::warn("No matched LED config in {}", product_folder);
  return kLedConfigNoMatch;
}

// Works from vendor to product and stops at the first step that gives no answer; path is set only
// together with kLedConfigFound.
LedConfigResult find_led_config_path(std::string& path, bool default_mode, LedMachineIdentity& id,
                                     const LedConfLocation& where) {
  std::string vendor, product;
  if (id.get_sysinfo(vendor, "sys_vendor") != 0) return kLedIdentityUnreadable;
  if (id.get_sysinfo(product, "product_name") != 0) return kLedIdentityUnreadable;

  std::string vendor_name;
  if (LedConfigResult rc = find_led_vendor_dir(vendor_name, vendor, where); rc != kLedConfigFound)
    return rc;

  std::vector<std::string> names;
  if (list_folder(where.led_conf_dir, where, names) != 0) return kLedFolderUnlisted;
  // vendor.yaml may name a folder that does not exist; comparing with the listing also demands the
  // same letter case.
  if (std::find(names.begin(), names.end(), vendor_name) == names.end()) return kLedConfigNoMatch;
  const std::string vendor_dir = where.led_conf_dir + vendor_name;

  // The default description depends on the vendor alone; the product name has been read by now,
  // though, so it must be readable here too.
  if (default_mode) {
    const std::string file = vendor_dir + "\\default.yaml";
    if (!exists_at(file, where)) return kLedConfigNoMatch;
    path = file;
    return kLedConfigFound;
  }

  names.clear();
  if (list_folder(vendor_dir, where, names) != 0) return kLedFolderUnlisted;
  for (const std::string& name : names) {
    const std::string full = vendor_dir + "\\" + name;
    std::error_code ec;
    const fs::file_status st = fs::status(where.native(full), ec);
    if (ec) {
      spdlog::warn("Failed to stat {}: {}", full, ec.message());
      // One entry that cannot be examined does not stop the search among the others.
      continue;
    }
    if (fs::is_directory(st)) {
      // The first folder whose name occurs in the product name decides, and its result is final
      // even when its index has no match. Names are tried in ascending order, so for product "X10"
      // a folder "X1" is taken before "X10".
      if (product.find(name) != std::string::npos) return match_led_index(path, full, id, where);
    } else if (fs::is_regular_file(st)) {
      // For "X1.yaml" the position is 2, and the part before it, "X1", is looked for in the
      // product name.
      const size_t dot = name.find(".yaml");
      if (name.size() >= 5 && dot != std::string::npos &&
          product.find(name.substr(0, dot)) != std::string::npos) {
        path = full;
        return kLedConfigFound;
      }
    }
  }
  return kLedConfigNoMatch;
}

// Runs the same lookup with the identity and folder of the machine the process runs on; the longer
// form lets a caller supply both.
LedConfigResult find_led_config_path(std::string& path, bool default_mode) {
  return find_led_config_path(path, default_mode, platform_machine_identity(),
                              platform_led_conf_location());
}

}  // namespace zolva
