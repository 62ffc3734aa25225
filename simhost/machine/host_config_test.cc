/*
 * Runs host.json documents through parse_host_config and the small parsers beside it, and checks
 * the resulting structs byte for byte. One group feeds good documents, among them the built-in one
 * from default_host_json, and reads back the defaults and the PCI configuration bytes. Another
 * feeds documents with one bad member each and looks for that member's name in the error. The
 * registry tests go both ways, from JSON to stored bytes and back.
 */
#include "simhost/machine/host_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "simhost/machine/init.h"

namespace simhost {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

TEST(HostConfig, DefaultMachineParses) {
  HostConfig h = parse_host_config(default_host_json({}));
  EXPECT_EQ(h.windows.program_files, "C:\\Program Files");
  EXPECT_EQ(h.windows.drives.at('C'), "C");
  EXPECT_THAT(h.cpu.brand, HasSubstr("Xeon(R)"));
  EXPECT_EQ(h.cpu.logical_count, 16u);
  const auto& reg = h.registry.at("HKLM\\SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers");
  EXPECT_EQ(reg.at("HwSchMode").type, 4u);
  // A REG_DWORD is held as four little-endian bytes, so the number 2 becomes 02 00 00 00.
  EXPECT_EQ(reg.at("HwSchMode").data, (std::vector<uint8_t>{2, 0, 0, 0}));
  // The count follows the default nvme_count of InitOptions: 1 + 2 * 8 = 17. Changing that default
  // changes this number.
  ASSERT_EQ(h.pci.size(), 17u);  // the processor, then 8 NVMe controllers and their slot ports
  EXPECT_EQ(h.pci[0].address(), "0000:ff:1e.3");
  EXPECT_EQ(h.pci[0].config.size(), 256u);
  // The vendor id 0x8086 sits at offsets 0 and 1, low byte first.
  EXPECT_EQ(h.pci[0].config[0], 0x86);
  EXPECT_EQ(h.pci[0].config[1], 0x80);
}

TEST(HostConfig, MembersOfOtherPartsAreKept) {
  json doc = {{"nvme", json::array({{{"serial", "S1"}}})}, {"gpu", {{"tcc", true}}}};
  HostConfig h = parse_host_config(doc);
  EXPECT_EQ(h.raw["nvme"][0]["serial"], "S1");
  EXPECT_EQ(h.windows.program_files, "C:\\Program Files");  // defaults for what is missing
}

// Each malformed member is refused with an error that names it.
TEST(HostConfig, MalformedMembersAreNamed) {
  // The second half of each pair is only a substring of the message. Some cases sit right on a
  // limit: a brand of 48 characters would fill the three 16-byte CPUID leaves with no room for the
  // ending zero, 0x1ffffffff needs 33 bits, and offset 0x100 is one past a 256-byte configuration
  // space.
  const std::vector<std::pair<json, std::string>> cases = {
      {{{"windows", {{"program_files", 5}}}}, "windows.program_files"},
      {{{"windows", {{"program_files", "Program Files"}}}}, "windows.program_files"},
      {{{"windows", {{"program_files", "D:\\Apps"}}}}, "drive D:"},
      {{{"windows", {{"drives", {{"CC", "C"}}}}}}, "windows.drives.CC"},
      {{{"windows", {{"drives", {{"C", "../up"}}}}}}, "windows.drives.C"},
      {{{"windows", {{"bogus", 1}}}}, "windows.bogus"},
      {{{"cpu", {{"logical_count", 0}}}}, "cpu.logical_count"},
      {{{"cpu", {{"logical_count", "many"}}}}, "cpu.logical_count"},
      {{{"cpu", {{"brand", std::string(48, 'x')}}}}, "cpu.brand"},
      {{{"wmi", {{"namespaces", {{"ROOT\\CIMV2", {{"Win32_BIOS", {{"a", 1}}}}}}}}}},
       "wmi.namespaces.ROOT\\CIMV2.Win32_BIOS"},
      {{{"wmi",
         {{"namespaces", {{"ROOT\\CIMV2", {{"Win32_BIOS", json::array({{{"v", {1}}}})}}}}}}}},
       "Win32_BIOS[0].v"},
      {{{"wmi", {{"steps", {{"Connect", 0}}}}}}, "wmi.steps.Connect"},
      {{{"wmi", {{"steps", {{"ExecQuery", "oops"}}}}}}, "wmi.steps.ExecQuery"},
      {{{"registry", {{"HKXX\\A", {{"v", 1}}}}}}, "registry.HKXX\\A"},
      {{{"registry", {{"HKLM\\A", {{"v", {{"type", "REG_WHAT"}, {"data", 1}}}}}}}},
       "registry.HKLM\\A.v.type"},
      {{{"registry", {{"HKLM\\A", {{"v", {{"type", "REG_DWORD"}, {"data", "0x1ffffffff"}}}}}}}},
       "registry.HKLM\\A.v.data"},
      {{{"pci", json::array({{{"address", "00:1f"}}})}}, "pci[0].address"},
      {{{"pci", json::array({{{"address", "0000:00:02.0"}, {"bytes", {{"0x100", 1}}}}})}},
       "pci[0].bytes.0x100"},
      {{{"pci", json::array({{{"address", "0000:00:02.0"}, {"hex", "abc"}}})}}, "pci[0].hex"},
      {{{"pci", json::array({{{"address", "0000:00:02.0"}}, {{"address", "0:2.0"}}})}},
       "pci[1].address"},
      {{{"commands", json::array({{{"stdout", "x"}}})}}, "commands[0].match"},
      {{{"commands", json::array({{{"match", "a"}, {"delay_ms", -1}}})}}, "commands[0].delay_ms"},
      {{{"faults", json::array({{{"point", "ReadFile"}}})}}, "faults[0]"},
      {{{"faults", json::array({{{"point", "ReadFile"}, {"error", 5}, {"count", 0}}})}},
       "faults[0].count"},
  };
  for (const auto& [doc, member] : cases) {
    try {
      parse_host_config(doc);
      // ADD_FAILURE does not stop the test, so one run reports every document that was wrongly
      // accepted.
      ADD_FAILURE() << "accepted " << doc.dump();
    } catch (const HostConfigError& e) {
      // Only HostConfigError is caught. Any other exception type leaves the loop and fails the
      // test, so a bare JSON library error does not count as a refusal.
      EXPECT_THAT(e.what(), HasSubstr(member)) << doc.dump();
    }
  }
}

TEST(HostConfig, RegistryValueForms) {
  auto dword = parse_registry_value(json(16), "m");
  EXPECT_EQ(dword.type, 4u);
  EXPECT_EQ(dword.data, (std::vector<uint8_t>{0x10, 0, 0, 0}));
  auto sz = parse_registry_value(json("é"), "m");
  EXPECT_EQ(sz.type, 1u);
  // Text is stored as UTF-16LE with its terminator: U+00E9 gives E9 00, then 00 00.
  EXPECT_EQ(sz.data, (std::vector<uint8_t>{0xE9, 0, 0, 0}));
  auto multi = parse_registry_value(json{{"type", "REG_MULTI_SZ"}, {"data", {"a", "b"}}}, "m");
  // Each string ends with its own zero unit and one more closes the list: 4 + 4 + 2 = 10 bytes.
  EXPECT_EQ(multi.data, (std::vector<uint8_t>{'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}));
  // These values are already in the form the writer chooses (plain number, plain text, or type
  // with data), so they must come back unchanged. A REG_DWORD given as an object would come back
  // as a number.
  for (const json& v : {json(7), json("text"), json{{"type", "REG_QWORD"}, {"data", 1ull << 40}},
                        json{{"type", "REG_MULTI_SZ"}, {"data", {"x", "yz"}}},
                        json{{"type", "REG_BINARY"}, {"data", "00ff"}}}) {
    EXPECT_EQ(registry_value_to_json(parse_registry_value(v, "m")), v);
  }
  // Forward slashes turn into backslashes and the trailing separator is dropped.
  EXPECT_EQ(canonical_registry_key("HKEY_LOCAL_MACHINE/SYSTEM/X\\"), "HKLM\\SYSTEM\\X");
  EXPECT_EQ(canonical_registry_key("HKU\\X"), "");
}

TEST(HostConfig, WideTextJoinsOnlyTrueSurrogatePairs) {
  struct Case {
    const char* name;
    std::vector<uint8_t> utf16z;
    // Some literals below are split before A or B, because those letters are hex digits and would
    // otherwise be read as part of the \xBD escape.
    std::string utf8;
  } cases[] = {
      {"pair", {0x3D, 0xD8, 0x00, 0xDE, 0, 0}, "\xF0\x9F\x98\x80"},
      {"high then a letter",
       {0x00, 0xD8, 'A', 0, 0, 0},
       "\xEF\xBF\xBD"
       "A"},
      {"high at the end", {'A', 0, 0x00, 0xD8}, "A\xEF\xBF\xBD"},
      {"high then high then low",
       {0x00, 0xD8, 0x3D, 0xD8, 0x00, 0xDE, 0, 0},
       "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {"low alone",
       {0x00, 0xDC, 'B', 0, 0, 0},
       "\xEF\xBF\xBD"
       "B"},
  };
  // Type 1 is REG_SZ. D83D DE00 joins to U+1F600, while a surrogate without its partner becomes
  // U+FFFD and the unit after it is still decoded by itself.
  for (const Case& c : cases)
    EXPECT_EQ(registry_value_to_json(RegistryValueConfig{1, c.utf16z}), json(c.utf8)) << c.name;
}

TEST(HostConfig, PciBytesLandInConfigSpace) {
  json doc = {{"pci", json::array({{{"address", "10:3b:00.0"},
                                    {"size", 4096},
                                    {"hex", "11223344"},
                                    {"device_id", "0xabcd"},
                                    {"bytes", {{"0x94", "0xc5"}, {"255", 7}}}}})}};
  // The device id must be applied after the hex text: hex puts 33 44 at offsets 2 and 3, then
  // 0xabcd replaces them with cd ab. Offsets in "bytes" may be hex or decimal text.
  HostConfig h = parse_host_config(doc);
  const auto& c = h.pci[0].config;
  EXPECT_EQ(h.pci[0].address(), "0010:3b:00.0");
  EXPECT_EQ(c.size(), 4096u);
  EXPECT_EQ(c[0], 0x11);
  EXPECT_EQ(c[1], 0x22);
  EXPECT_EQ(c[2], 0xcd);
  EXPECT_EQ(c[3], 0xab);
  EXPECT_EQ(c[0x94], 0xc5);
  EXPECT_EQ(c[255], 7);
}

}  // namespace
}  // namespace simhost
