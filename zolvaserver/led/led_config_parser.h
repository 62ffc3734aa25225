#pragma once

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <string>
#include <vector>

#include "zolvaapi.pb.h"

namespace zolva {

// Reads one LED description file (a YAML map) into conf. conf is not cleared: a second parse
// overlays the first (scalar fields are assigned, led_bdf/led_domain appended, the register,
// pattern and special-pattern maps replaced key by key). quiet suppresses only the
// missing-key warnings. 0 when the whole file was read; -5 when the file cannot be loaded or
// a value has the wrong form ("Failed to parse {}: {}" is logged, fields assigned before the
// failure keep their new values). native maps path (as written in messages) to the path
// yaml-cpp opens; null when path already is one.
using PathMapper = std::string (*)(const std::string&);
int32_t parse_led_config(zvapi::LedConfig& conf, const std::string& path, bool quiet,
                         PathMapper native = nullptr);

// A YAML document from a native path, only from a regular file of at most kMaxReadFileBytes (a
// pipe or a device at the name would hold or flood the reader). Throws std::runtime_error
// ("not a regular file", "larger than N bytes") or yaml-cpp's exceptions.
YAML::Node load_led_yaml(const std::string& native_path);

// Key readers over a loaded document. A key is present when its map has it, null included.
// A missing key gives the default and a warning unless quiet; a present value of the wrong
// form throws (YAML::Exception or std::runtime_error), failing the whole parse.
std::string led_config_get(const YAML::Node& doc, bool quiet, const std::string& key);
std::vector<uint64_t> led_config_get_list(const YAML::Node& doc, bool quiet,
                                          const std::string& key);
bool led_config_get_bool(const YAML::Node& doc, bool quiet, const std::string& key);
uint32_t led_config_get_u32(const YAML::Node& doc, bool quiet, const std::string& key);
// The two outer maps must exist; a missing last key gives the default and the three-key
// warning.
uint32_t led_config_get_nested_u32(const YAML::Node& doc, bool quiet, const std::string& k1,
                                   const std::string& k2, const std::string& k3);
std::string led_config_get_nested_string(const YAML::Node& doc, bool quiet, const std::string& k1,
                                         const std::string& k2, const std::string& k3);

// A step duration raised to a multiple of 125 ms: (d + 124) / 125 * 125, truncated toward
// zero, computed without overflow. Negative results (d <= -125) come back modulo 2^32, as
// the uint32 message field holds them, so they always exceed the 1000 ms period.
uint32_t round_step_ms(int32_t d);

// The longest period a special pattern of a file may have: eight 125 ms ticks.
inline constexpr uint32_t kSpecialPatternPeriodMs = 1000;

}  // namespace zolva
