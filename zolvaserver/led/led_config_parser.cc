/*
 * Turns a YAML LED description into a zvapi::LedConfig message. parse_led_config loads the
 * document through load_led_yaml and passes it to parse_document, which fetches the keys in a
 * fixed order through the led_config_get readers and walks the special patterns itself. A missing
 * key becomes a default, while a value of the wrong form throws; the one catch in parse_led_config
 * turns that into a log line and -5.
 */
#include "zolvaserver/led/led_config_parser.h"

#include <spdlog/spdlog.h>

#include <stdexcept>

#include "w32/w32.h"
#include "zolvaserver/base/enum_text.h"
#include "zolvaserver/led/ipmi_led.h"
#include "zolvaserver/platform/files.h"

namespace zolva {
namespace {

// Keys of the pattern table, in the order of their LedPattern numbers.
constexpr const char* kPatternKeys[] = {"normal", "failure", "rebuild", "locate", "hotspare"};
// The position is the key under which a register value is stored in pwr_state and attn_state, so
// the order is fixed: off 0, on 1, blink 2.
constexpr const char* kStateKeys[] = {"off", "on", "blink"};

zvapi::LedState state_of(const std::string& word) {
  return static_cast<zvapi::LedState>(led_state_from_string(word));
}

void warn_missing(bool quiet, const std::string& key) {
  if (!quiet) spdlog::warn("Missing LED config key \"{}\"", key);
}

void warn_missing3(bool quiet, const std::string& k1, const std::string& k2,
                   const std::string& k3) {
  if (!quiet) spdlog::warn("Missing LED config key \"[{}][{}][{}]\"", k1, k2, k3);
}

// The inner map at [k1][k2]; a missing or non-map level fails the parse.
YAML::Node nested_map(const YAML::Node& doc, const std::string& k1, const std::string& k2) {
  const YAML::Node outer = doc[k1];
  // IsDefined comes first because asking an undefined node for its type makes yaml-cpp throw its
  // own error instead of this message.
  if (!outer.IsDefined() || !outer.IsMap())
    throw std::runtime_error("\"" + k1 + "\" is missing or not a map");
  const YAML::Node inner = outer[k2];
  if (!inner.IsDefined() || !inner.IsMap())
    throw std::runtime_error("\"[" + k1 + "][" + k2 + "]\" is missing or not a map");
  return inner;
}

// Appends the steps of one special pattern; false (after the warning) when the pattern is
// dropped. A value that is a map cannot be walked as steps and fails the parse.
bool read_special_steps(const std::string& name, const YAML::Node& value,
                        zvapi::LedPatternSteps& out) {
  if (value.IsMap())
    throw std::runtime_error("special pattern \"" + name + "\" is a map, not a list of steps");
  uint64_t sum = 0;  // 64 bits: the check below must never be fooled by a wrap
  int index = 0;
  for (const YAML::Node& step : value) {
    // One step is a map with a single key, as in "- attn: [blink, 100]"; naming two types in one
    // step drops the whole pattern.
    if (!step.IsMap() || step.size() != 1) {
      spdlog::warn("Unknown format of \"{}\" special pattern", name);
      return false;
    }
    const auto entry = step.begin();
    const YAML::Node args = entry->second;
    // Tested before the size: a map of two keys would pass the size test, and args[0] would then
    // look up a key.
    if (args.IsMap())
      throw std::runtime_error("step " + std::to_string(index) + " of special pattern \"" + name +
                               "\" is a map, not a list");
    if (args.size() != 2) {
      spdlog::warn("Unmatched arg number of \"{}\" special pattern step{}", name, index);
      return false;
    }
    // out may already hold steps when this function gives up; the caller passes a local message
    // and discards it then.
    zvapi::LedPatternStep* s = out.add_pattern_steps();
    s->set_type(static_cast<zvapi::LedType>(led_type_from_string(entry->first.as<std::string>())));
    s->set_stat(state_of(args[0].as<std::string>()));
    s->set_ms(round_step_ms(args[1].as<int32_t>()));
    // The rounded time counts: 500, 500 and 1 give 1125 and drop the pattern, while eight steps of
    // 125 give exactly 1000 and pass. A step of -250 becomes 4294967171; added to 500 in 32 bits
    // it would wrap to 375.
    sum += s->ms();
    if (sum > kSpecialPatternPeriodMs) {
      spdlog::warn("\"{}\" special pattern period exceed {}ms", name, kSpecialPatternPeriodMs);
      return false;
    }
    ++index;
  }
  return true;
}

void read_special_patterns(const YAML::Node& section, zvapi::LedConfig& conf) {
  if (!section.IsMap()) {
    if (section.IsNull()) return;  // "special_pattern:" with nothing under it
    throw std::runtime_error("\"special_pattern\" is not a map");
  }
  for (const auto& entry : section) {
    const std::string name = entry.first.as<std::string>();
    // Different names can give one number, as "fast" and "normal" do; the later entry then
    // replaces the earlier, unless it is dropped.
    const int32_t key = led_pattern_from_string(name);
    zvapi::LedPatternSteps steps;
    if (!read_special_steps(name, entry.second, steps)) continue;
    // An empty list, or a scalar, which has nothing to walk, stores no entry.
    if (steps.pattern_steps_size() == 0) continue;
    (*conf.mutable_special_pattern())[key] = std::move(steps);
  }
}

// Writes each field as soon as it is read, so the order of the reads fixes both the order of the
// warnings and what conf holds after a failure. A null document, as from an empty file, is
// accepted and gives defaults.
void parse_document(const YAML::Node& doc, zvapi::LedConfig& conf, bool quiet) {
  if (!doc.IsNull() && !doc.IsMap()) throw std::runtime_error("the document is not a map");
  conf.set_auto_import(true);
  conf.set_vendor(led_config_get(doc, quiet, "vendor"));
  conf.set_product(led_config_get(doc, quiet, "product"));
  conf.set_enabled_cmd(led_config_get(doc, quiet, "enabled_cmd"));
  // Only LED requests go to the BMC: a file that asks for another is refused with the reason.
  if (std::string problem = enable_command_problem(conf.enabled_cmd()); !problem.empty())
    throw std::runtime_error("enabled_cmd: " + problem);
  conf.set_init_all_led(led_config_get_bool(doc, quiet, "init_all_led"));
  conf.set_slot_id_offset(led_config_get_u32(doc, quiet, "slot_id_offset"));
  conf.set_use_conf_addr(led_config_get_bool(doc, quiet, "use_conf_addr"));
  conf.set_use_conf_pattern(led_config_get_bool(doc, quiet, "use_conf_pattern"));

  // Bits 0 to 23 go to led_bdf and those above to led_domain: 0x10AF0301 gives 0xAF0301 and 0x10.
  // Both lists grow together, so equal positions belong to one entry.
  for (uint64_t entry : led_config_get_list(doc, quiet, "led_bdf")) {
    conf.add_led_domain(static_cast<uint32_t>(entry >> 24));
    conf.add_led_bdf(static_cast<uint32_t>(entry & 0xFFFFFF));
  }

  // Without the flag led_state is not looked at, whatever its form, and register values from an
  // earlier parse stay.
  if (conf.use_conf_addr()) {
    for (const char* indicator : {"pwr", "attn"}) {
      auto* table =
          std::string(indicator) == "pwr" ? conf.mutable_pwr_state() : conf.mutable_attn_state();
      for (int state = 0; state < 3; ++state)
        (*table)[state] =
            led_config_get_nested_u32(doc, quiet, "led_state", indicator, kStateKeys[state]);
    }
  }

  if (conf.use_conf_pattern()) {
    for (int p = 0; p < 5; ++p) {
      // Filled before it is stored, so a value that throws leaves the pair of an earlier parse
      // whole.
      zvapi::LedPairState pair;
      pair.set_pwr(state_of(
          led_config_get_nested_string(doc, quiet, "led_pattern", kPatternKeys[p], "pwr")));
      pair.set_attn(state_of(
          led_config_get_nested_string(doc, quiet, "led_pattern", kPatternKeys[p], "attn")));
      (*conf.mutable_pattern())[p] = pair;
    }
  }

  // This key and reset_pattern_before_set are optional: their absence brings no warning.
  const YAML::Node special = doc["special_pattern"];
  if (special.IsDefined()) read_special_patterns(special, conf);

  const YAML::Node reset = doc["reset_pattern_before_set"];
  conf.set_reset_pattern_before_set(reset.IsDefined() ? reset.as<std::string>() : "");
}

}  // namespace

uint32_t round_step_ms(int32_t d) {
  // The sum is 64-bit because 2147483647 + 124 does not fit an int32_t. 126 gives 250 / 125 * 125
  // = 250; -248 gives -124 / 125, which truncates to 0.
  const int64_t rounded = (int64_t{d} + 124) / 125 * 125;
  return static_cast<uint32_t>(rounded);  // modulo 2^32 for negative results
}

// A key with a null value is present, and yaml-cpp turns null into the text "null" here.
std::string led_config_get(const YAML::Node& doc, bool quiet, const std::string& key) {
  const YAML::Node v = doc[key];
  if (!v.IsDefined()) {
    warn_missing(quiet, key);
    return {};
  }
  return v.as<std::string>();
}

std::vector<uint64_t> led_config_get_list(const YAML::Node& doc, bool quiet,
                                          const std::string& key) {
  const YAML::Node v = doc[key];
  if (!v.IsDefined()) {
    warn_missing(quiet, key);
    return {};
  }
  return v.as<std::vector<uint64_t>>();
}

bool led_config_get_bool(const YAML::Node& doc, bool quiet, const std::string& key) {
  const YAML::Node v = doc[key];
  if (!v.IsDefined()) {
    warn_missing(quiet, key);
    return false;
  }
  return v.as<bool>();
}

// yaml-cpp honours number prefixes: 0x10 is 16 and 010 is 8. Negative numbers, values above 32
// bits and null throw.
uint32_t led_config_get_u32(const YAML::Node& doc, bool quiet, const std::string& key) {
  const YAML::Node v = doc[key];
  if (!v.IsDefined()) {
    warn_missing(quiet, key);
    return 0;
  }
  return v.as<uint32_t>();
}

uint32_t led_config_get_nested_u32(const YAML::Node& doc, bool quiet, const std::string& k1,
                                   const std::string& k2, const std::string& k3) {
  const YAML::Node v = nested_map(doc, k1, k2)[k3];
  if (!v.IsDefined()) {
    warn_missing3(quiet, k1, k2, k3);
    return 0;
  }
  return v.as<uint32_t>();
}

std::string led_config_get_nested_string(const YAML::Node& doc, bool quiet, const std::string& k1,
                                         const std::string& k2, const std::string& k3) {
  const YAML::Node v = nested_map(doc, k1, k2)[k3];
  if (!v.IsDefined()) {
    warn_missing3(quiet, k1, k2, k3);
    return {};
  }
  return v.as<std::string>();
}

YAML::Node load_led_yaml(const std::string& native_path) {
  // Results other than the two below, a missing file among them, fall through to LoadFile, whose
  // exception then supplies the reason.
  const WinResult kind = check_regular_native_file(native_path);
  if (kind == -static_cast<int>(w32::ERROR_BAD_FILE_TYPE))
    throw std::runtime_error("not a regular file");
  if (kind == -static_cast<int>(w32::ERROR_FILE_TOO_LARGE))
    throw std::runtime_error("larger than " + std::to_string(kMaxReadFileBytes) + " bytes");
  return YAML::LoadFile(native_path);  // a missing file: yaml-cpp's BadFile
}

int32_t parse_led_config(zvapi::LedConfig& conf, const std::string& path, bool quiet,
                         PathMapper native) {
  try {
    // Loading ends before parse_document starts, so a missing file or broken YAML leaves conf as
    // it was.
    parse_document(load_led_yaml(native ? native(path) : path), conf, quiet);
  } catch (const std::exception& e) {
    spdlog::error("Failed to parse {}: {}", path, e.what());
    return -5;
  }
  return 0;
}

}  // namespace zolva
