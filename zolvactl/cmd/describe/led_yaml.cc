/*
 * Converts the service's LED message into plain structs and writes those as YAML or JSON.
 * ConvertLedConf comes first and turns numeric states, pattern keys and addresses into words and
 * hex text. LedConfYaml and to_json then read only the resulting LedConfig, never the message, so
 * a new field has to be added to the conversion and to both writers. YamlText decides for the YAML
 * writer which texts need quotes.
 */
#include "zolvactl/cmd/describe/led_yaml.h"

#include <fmt/format.h>

#include <regex>

#include "zolvactl/output/size_time_text.h"

namespace zolvactl::common {
namespace {

// Only 1 and 2 have words of their own; 0 and all other numbers read as "off".
std::string StateWord(int state) {
  if (state == 1) return "on";
  if (state == 2) return "blink";
  return "off";
}

// The range check guards the array access. Every key outside 0 to 4, negative ones included,
// shares the name "unknown".
std::string PatternName(int32_t key) {
  static const char* const names[] = {"normal", "failure", "rebuild", "locate", "hotspare"};
  return key >= 0 && key <= 4 ? names[key] : "unknown";
}

// A key absent from the map gives the same text as a stored 0, so the output does not tell the two
// apart.
std::string RegState(const google::protobuf::Map<int32_t, uint32_t>& states, int32_t key) {
  auto it = states.find(key);
  return zvoutput::HexText(it == states.end() ? 0 : it->second, 2);
}

// Looks up one pattern by its number; a pattern the message lacks shows both LEDs as "off".
LedPairStatesEntry PairOf(const zvapi::LedConfig& conf, int32_t key) {
  auto it = conf.pattern().find(key);
  if (it == conf.pattern().end()) return {"off", "off"};
  return {StateWord(it->second.pwr()), StateWord(it->second.attn())};
}

}  // namespace

LedConfig ConvertLedConf(const zvapi::LedConfig& m) {
  LedConfig c;
  c.AutoImport = m.auto_import();
  c.Vendor = m.vendor();
  c.Product = m.product();
  c.EnabledCmd = m.enabled_cmd();
  c.InitAllLed = m.init_all_led();
  c.SlotIdOffset = m.slot_id_offset();
  c.UseConfAddr = m.use_conf_addr();
  c.UseConfPattern = m.use_conf_pattern();
  for (int i = 0; i < m.led_bdf_size(); ++i) {
    // The two repeated fields are matched by index, and led_domain may be the shorter one; an
    // entry without a domain counts as domain 0.
    uint64_t domain = i < m.led_domain_size() ? m.led_domain(i) : 0;
    // The domain sits above the low 24 bits, and its 64-bit type keeps the shift from losing high
    // bits. Domain 1 with the value 0x10000 gives 0x1010000.
    c.LedBdf.push_back(zvoutput::HexText((domain << 24) + m.led_bdf(i), 10));
  }
  // When the flag is off, the state texts stay empty and the YAML shows them as "". The pattern
  // block below works the same way with its own flag.
  if (c.UseConfAddr) {
    c.State.Pwr = {RegState(m.pwr_state(), 0), RegState(m.pwr_state(), 1),
                   RegState(m.pwr_state(), 2)};
    c.State.Attn = {RegState(m.attn_state(), 0), RegState(m.attn_state(), 1),
                    RegState(m.attn_state(), 2)};
  }
  if (c.UseConfPattern) {
    // The entries are filled by position, so keys 0 to 3 must follow the field order Normal,
    // Failure, Rebuild, Locate, which is also the order of the names in PatternName.
    c.Pattern = {PairOf(m, 0), PairOf(m, 1), PairOf(m, 2), PairOf(m, 3)};
  }
  for (const auto& [key, steps] : m.special_pattern()) {
    // Indexing creates the entry even when the pattern has no steps, so its name still appears,
    // with an empty list. Keys that PatternName does not know all append to the one "unknown"
    // list.
    auto& out = c.SpecialPattern[PatternName(key)];
    for (const auto& step : steps.pattern_steps()) {
      std::string type = step.type() == 0 ? "pwr" : step.type() == 1 ? "attn" : "unknown";
      out.push_back({type, StateWord(step.stat()), step.ms()});
    }
  }
  return c;
}

// Two regex branches and a character search choose the quoting. The word branch must match the
// whole text, so "off" is quoted but "office" stays plain. The number branch is tied only to the
// start, so "10ab" is quoted although it is no number.
std::string YamlText(const std::string& text) {
  // Texts that YAML 1.1 or 1.2 would read as something else, or that need escapes.
  static const std::regex special(
      R"(^(|~|null|Null|NULL|true|True|TRUE|false|False|FALSE|y|Y|yes|Yes|YES|n|N|no|No|NO|on|On|ON|off|Off|OFF)$|^[-+]?(\.?[0-9]|0x|0o|\.inf|\.Inf|\.INF|\.nan|\.NaN|\.NAN))");
  // The regex has to run first: it matches the empty text, and the short circuit then keeps
  // front() and back() from being called on an empty string, which would be undefined.
  bool needs_quotes = std::regex_search(text, special) ||
                      text.find_first_of(":#{}[],&*!|>'\"%@`\\\n\t") != std::string::npos ||
                      text.front() == ' ' || text.back() == ' ' || text.front() == '-' ||
                      text.front() == '?';
  if (!needs_quotes) return text;
  std::string out = "\"";
  for (char ch : text) {
    // Only the backslash is added here; the character itself follows at the end of the loop body,
    // so a"b becomes "a\"b".
    if (ch == '"' || ch == '\\') out += '\\';
    // Newline and tab are replaced by two-character escapes, and the continue keeps the raw
    // character out of the text.
    if (ch == '\n') {
      out += "\\n";
      continue;
    }
    if (ch == '\t') {
      out += "\\t";
      continue;
    }
    out += ch;
  }
  return out + "\"";
}

// Builds the document by hand, so the blanks inside each format string are the nesting: two more
// for each level. Texts from the message go through YamlText, while booleans and numbers are
// written plain.
std::string LedConfYaml(const LedConfig& c) {
  auto b = [](bool v) { return v ? "true" : "false"; };
  std::string y;
  y += fmt::format("auto_import: {}\n", b(c.AutoImport));
  y += fmt::format("vendor: {}\n", YamlText(c.Vendor));
  y += fmt::format("product: {}\n", YamlText(c.Product));
  y += fmt::format("enabled_cmd: {}\n", YamlText(c.EnabledCmd));
  y += fmt::format("init_all_led: {}\n", b(c.InitAllLed));
  y += fmt::format("slot_id_offset: {}\n", c.SlotIdOffset);
  y += fmt::format("use_conf_addr: {}\n", b(c.UseConfAddr));
  y += fmt::format("use_conf_pattern: {}\n", b(c.UseConfPattern));
  // A key with nothing after it would read back as null, so an empty list has to be written as [].
  // The empty special_pattern map is written as {} for the same reason.
  if (c.LedBdf.empty()) {
    y += "led_bdf: []\n";
  } else {
    y += "led_bdf:\n";
    for (const auto& bdf : c.LedBdf) y += fmt::format("  - {}\n", YamlText(bdf));
  }
  y += "led_reg:\n";
  // The pairs hold pointers into c, so the entries are not copied; both blocks come from one
  // format string and keep the same layout.
  for (auto [name, e] : {std::pair{"pwr", &c.Reg.Pwr}, std::pair{"attn", &c.Reg.Attn}}) {
    y += fmt::format("  {}:\n    addr: {}\n    mask: {}\n", name, YamlText(e->Addr),
                     YamlText(e->Mask));
  }
  y += "led_state:\n";
  for (auto [name, e] : {std::pair{"pwr", &c.State.Pwr}, std::pair{"attn", &c.State.Attn}}) {
    // The keys off and on are quoted as well: YAML 1.1 reads them plain as booleans.
    y += fmt::format("  {}:\n    {}: {}\n    {}: {}\n    blink: {}\n", name, YamlText("off"),
                     YamlText(e->Off), YamlText("on"), YamlText(e->On), YamlText(e->Blink));
  }
  y += "led_pattern:\n";
  for (auto [name, e] :
       {std::pair{"normal", &c.Pattern.Normal}, std::pair{"failure", &c.Pattern.Failure},
        std::pair{"rebuild", &c.Pattern.Rebuild}, std::pair{"locate", &c.Pattern.Locate}}) {
    y += fmt::format("  {}:\n    pwr: {}\n    attn: {}\n", name, YamlText(e->Pwr),
                     YamlText(e->Attn));
  }
  if (c.SpecialPattern.empty()) {
    y += "special_pattern: {}\n";
  } else {
    y += "special_pattern:\n";
    for (const auto& [name, steps] : c.SpecialPattern) {
      // ConvertLedConf can leave a name without steps, and a bare key would turn that list into
      // null.
      if (steps.empty()) {
        y += fmt::format("  {}: []\n", name);
        continue;
      }
      y += fmt::format("  {}:\n", name);
      for (const auto& s : steps) {
        y += fmt::format("    - led_type: {}\n      stat: {}\n      ms: {}\n", YamlText(s.LedType),
                         YamlText(s.Stat), s.Ms);
      }
    }
  }
  return y;
}

void to_json(zvoutput::Json& json, const LedConfig& c) {
  using zvoutput::Json;
  // Starting from an explicit object, and from an explicit array for each list, keeps empty
  // patterns as {} and [] in the JSON.
  Json special = Json::object();
  for (const auto& [name, steps] : c.SpecialPattern) {
    Json list = Json::array();
    for (const auto& s : steps)
      list.push_back({{"LedType", s.LedType}, {"Stat", s.Stat}, {"Ms", s.Ms}});
    special[name] = list;
  }
  auto reg = [](const LedRegEntry& e) { return Json{{"Addr", e.Addr}, {"Mask", e.Mask}}; };
  auto state = [](const LedStateEntry& e) {
    return Json{{"Off", e.Off}, {"On", e.On}, {"Blink", e.Blink}};
  };
  auto pair = [](const LedPairStatesEntry& e) { return Json{{"Pwr", e.Pwr}, {"Attn", e.Attn}}; };
  json = Json{{"AutoImport", c.AutoImport},
              {"Vendor", c.Vendor},
              {"Product", c.Product},
              {"EnabledCmd", c.EnabledCmd},
              {"InitAllLed", c.InitAllLed},
              {"SlotIdOffset", c.SlotIdOffset},
              {"UseConfAddr", c.UseConfAddr},
              {"UseConfPattern", c.UseConfPattern},
              {"LedBdf", c.LedBdf},
              {"Reg", {{"Pwr", reg(c.Reg.Pwr)}, {"Attn", reg(c.Reg.Attn)}}},
              {"State", {{"Pwr", state(c.State.Pwr)}, {"Attn", state(c.State.Attn)}}},
              {"Pattern",
               {{"Normal", pair(c.Pattern.Normal)},
                {"Failure", pair(c.Pattern.Failure)},
                {"Rebuild", pair(c.Pattern.Rebuild)},
                {"Locate", pair(c.Pattern.Locate)}}},
              {"SpecialPattern", special}};
}

}  // namespace zolvactl::common
