// The service's LED configuration in the layout of the LED description files,
// for `describe config led`: ConvertLedConf builds the layout from the
// message, LedConfYaml writes it as one YAML document.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "zolvaapi.pb.h"
#include "zolvactl/output/json_text.h"

namespace zolvactl::common {

struct LedRegEntry {
  std::string Addr, Mask;
};
struct LedReg {
  LedRegEntry Pwr, Attn;
};
struct LedStateEntry {
  std::string Off, On, Blink;
};
struct LedState {
  LedStateEntry Pwr, Attn;
};
struct LedPairStatesEntry {
  std::string Pwr, Attn;
};
struct LedPattern {
  LedPairStatesEntry Normal, Failure, Rebuild, Locate;
};
struct LedSpecialPatternStep {
  std::string LedType, Stat;
  uint32_t Ms = 0;
};

struct LedConfig {
  bool AutoImport = false;
  std::string Vendor, Product, EnabledCmd;
  bool InitAllLed = false;
  uint32_t SlotIdOffset = 0;
  bool UseConfAddr = false, UseConfPattern = false;
  std::vector<std::string> LedBdf;
  LedReg Reg;
  LedState State;
  LedPattern Pattern;
  std::map<std::string, std::vector<LedSpecialPatternStep>> SpecialPattern;  // sorted by name
};

LedConfig ConvertLedConf(const zvapi::LedConfig& conf);
// The YAML document (two-blank indentation, texts quoted where they would
// read back as numbers, booleans or null).
std::string LedConfYaml(const LedConfig& conf);
// JSON with the field names.
void to_json(zvoutput::Json& json, const LedConfig& conf);
// A YAML scalar for the text: plain when it reads back as the same text.
std::string YamlText(const std::string& text);

}  // namespace zolvactl::common
