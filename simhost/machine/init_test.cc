/*
 * Exercises a simulated machine through its library calls: making one, opening it, changing
 * settings, rebooting, and writing the journal. The tests largely follow one pattern: a
 * TempMachine stands in a folder of its own, calls act on that folder by path or through
 * Machine::current(), and the result is read back from the files or a reloaded document. Folder
 * and current machine are thus shared state within a test. The journal tests go further and
 * compare exact text, then move, empty or replace the file under an open writer.
 */
#include "simhost/machine/init.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "simhost/machine/journal.h"
#include "simhost/machine/machine.h"
#include "simhost/machine/settings.h"
#include "simhost/machine/temp_machine.h"

namespace simhost {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Gives an empty vector when the file can't be opened, so a caller that indexes the result should
// check its size first.
std::vector<uint8_t> file_bytes(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

TEST(Init, MakesACompleteMachine) {
  TempMachine tm;
  const std::string install = tm.root() + "/fs/C/Program Files/Quorvantine/";
  for (const char* sub : {"bin", "conf", "logs", "led_conf", "l10n"})
    EXPECT_TRUE(fs::is_directory(install + sub)) << sub;
  EXPECT_TRUE(fs::is_directory(tm.root() + "/fs/C/Windows/System32"));
  EXPECT_TRUE(fs::is_directory(tm.root() + "/run"));
  EXPECT_TRUE(fs::is_directory(tm.root() + "/images"));
  auto config = file_bytes(tm.root() + "/sys/bus/pci/devices/0000:ff:1e.3/config");
  // An ASSERT, since the next line indexes the bytes and must not run on an empty vector.
  ASSERT_EQ(config.size(), 256u);
  // The vendor id is little-endian: bytes 0x86, 0x80 give 0x86 | 0x80 << 8 = 0x8086.
  EXPECT_EQ(config[0] | config[1] << 8, 0x8086);
  auto m = Machine::current();
  EXPECT_EQ(m->root(), tm.root());
  json st = m->state().read();
  EXPECT_EQ(
      st["registry"]["HKLM\\SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers"]["HwSchMode"], 2);
  // Making the machine doesn't count as a boot; the count grows with reboot_machine.
  EXPECT_EQ(st["boot_count"], 0);
}

TEST(Init, RefusesAFolderThatHoldsAMachine) {
  TempMachine tm;
  try {
    // The TempMachine has already filled this folder, so a second init there must throw instead of
    // overwriting it.
    init_machine(tm.root(), {});
    FAIL();
  } catch (const MachineError& e) {
    EXPECT_THAT(e.what(), HasSubstr("already holds a simulated machine"));
  }
}

TEST(Init, FromDocumentReplacesMembers) {
  InitOptions o;
  o.from = json{{"cpu", {{"brand", "Test CPU"}}}, {"nvme", json::array()}};
  TempMachine tm(o);
  auto m = Machine::current();
  EXPECT_EQ(m->host().cpu.brand, "Test CPU");
  EXPECT_EQ(m->host().cpu.logical_count, 16u);  // member replaced, its missing parts default
  EXPECT_TRUE(m->host().raw.contains("nvme"));
  EXPECT_EQ(m->host().windows.program_files, "C:\\Program Files");
}

TEST(Init, BadFromDocumentNamesTheMemberAndMakesNothing) {
  // The pid keeps concurrent runs apart. The folder must not exist beforehand, or the last check
  // of this test would fail.
  std::string dir = fs::temp_directory_path() / ("simhost-bad-" + std::to_string(getpid()));
  InitOptions o;
  o.from = json{{"cpu", {{"logical_count", -3}}}};
  try {
    init_machine(dir, o);
    FAIL();
  } catch (const HostConfigError& e) {
    EXPECT_THAT(e.what(), HasSubstr("cpu.logical_count"));
  }
  // The document has to be checked before anything is created, so a refused one leaves not even
  // the folder behind.
  EXPECT_FALSE(fs::exists(dir));
}

TEST(Machine, MissingMachineNamesInit) {
  try {
    Machine::open("/nonexistent/simhost");
    FAIL();
  } catch (const MachineError& e) {
    EXPECT_THAT(e.what(), HasSubstr("zolva-simhost init /nonexistent/simhost"));
  }
}

TEST(Machine, CurrentReloadsAfterHostJsonChanges) {
  TempMachine tm;
  EXPECT_EQ(Machine::current()->host().cpu.logical_count, 16u);
  // The setting goes to host.json on disk, so the next Machine::current() has to notice the
  // changed file; a machine cached from the line above would still say 16.
  set_machine_value(tm.root(), "cpu.logical_count=8");
  EXPECT_EQ(Machine::current()->host().cpu.logical_count, 8u);
}

TEST(Settings, SetsHostStateAndRegistry) {
  TempMachine tm;
  set_machine_value(tm.root(), "wmi.steps.ExecQuery=0x80041017");
  // The byte is read back below from the config file, so setting a `pci` member must also rewrite
  // that file and not just host.json.
  set_machine_value(tm.root(), "pci.0.bytes.0x94=0xc5");
  set_machine_value(tm.root(),
                    "registry.HKEY_LOCAL_"
                    "MACHINE\\SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers\\hwschmode=0");
  set_machine_value(tm.root(), "registry.HKLM\\SOFTWARE\\Test\\Name=\"hello\"");
  set_machine_value(tm.root(), "state.gpu.pending=true");
  set_machine_value(tm.root(), "nvme[1].opal.supported=true");  // the documents' list notation
  auto m = Machine::current();
  EXPECT_EQ(m->host().raw["nvme"][1]["opal"]["supported"], true);
  // The bracket form must be split into name and index, not stored as a member literally called
  // "nvme[1]".
  EXPECT_FALSE(m->host().raw.contains("nvme[1]"));
  // Compared as unsigned, because 0x80041017 has its top bit set and would be negative as a signed
  // 32-bit number.
  EXPECT_EQ(static_cast<uint32_t>(m->host().wmi.steps.at("ExecQuery")), 0x80041017u);
  EXPECT_EQ(file_bytes(tm.root() + "/sys/bus/pci/devices/0000:ff:1e.3/config")[0x94], 0xc5);
  json st = m->state().read();
  const json& gd = st["registry"]["HKLM\\SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers"];
  EXPECT_EQ(gd.size(), 1u);  // replaced case-insensitively, not added beside
  // The value now bears the spelling of the assignment, so a lookup in this JSON by the old
  // "HwSchMode" would miss it.
  EXPECT_EQ(gd["hwschmode"], 0);
  EXPECT_EQ(st["registry"]["HKLM\\SOFTWARE\\Test"]["Name"], "hello");
  EXPECT_EQ(st["gpu"]["pending"], true);
  // A null removes a registry value. The machine `m` was fetched before this call, and its
  // state().read() still shows the removal.
  set_machine_value(tm.root(), "registry.HKLM\\SOFTWARE\\Test\\Name=null");
  EXPECT_FALSE(m->state().read()["registry"]["HKLM\\SOFTWARE\\Test"].contains("Name"));
}

TEST(Settings, BadValuesChangeNothing) {
  TempMachine tm;
  const auto before = file_bytes(tm.root() + "/host.json");
  // Each pair is an assignment and a part of the error it must give. The default machine has 8
  // NVMe controllers, indexes 0 to 7, so 8 is the first index out of range.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"cpu.logical_count=0", "cpu.logical_count"},
      {"windows.program_files=nowhere", "windows.program_files"},
      {"pci.50.address=0:1.0", "the list has no element 50"},
      // Keys that would add a stray controller or member nothing reads.
      {"nvme[8].opal.supported=true", "the list has no element 8 (8 elements)"},
      {"nvme.8.name=extra", "the list has no element 8"},
      {"nvmes.0.name=x", "host.json has no member 'nvmes'"},
      {"nvme[x].name=y", "'x' is not an index"},
      {"nvme[].name=y", "is not NAME[INDEX]"},
      {"cpu.brand.x=1", "not an object"},
      {"registry.HKLM\\X\\v={\"type\":\"REG_DWORD\",\"data\":\"big\"}", "registry.HKLM\\X.v.data"},
      {"registry.Nowhere\\v=1", "registry.HKLM"},
      {"novalue", "KEY=VALUE"},
  };
  for (const auto& [assignment, why] : cases) {
    try {
      set_machine_value(tm.root(), assignment);
      // ADD_FAILURE doesn't leave the test, so the remaining cases still run.
      ADD_FAILURE() << "accepted " << assignment;
    } catch (const std::exception& e) {
      EXPECT_THAT(e.what(), HasSubstr(why)) << assignment;
    }
  }
  EXPECT_EQ(file_bytes(tm.root() + "/host.json"), before);
}

TEST(Reboot, CountsBoots) {
  TempMachine tm;
  reboot_machine(tm.root());
  reboot_machine(tm.root());
  auto m = Machine::current();
  EXPECT_EQ(m->state().read()["boot_count"], 2);
  // The reboot is journaled too, and its line is the last one.
  EXPECT_EQ(m->journal().read_all().back()["call"], "reboot");
}

TEST(Journal, LinesAndHex) {
  TempMachine tm;
  auto m = Machine::current();
  const uint8_t bytes[] = {0x00, 0x7f, 0xff, 0x10};
  m->journal().record("DeviceIoControl", {{"in", to_hex(bytes, sizeof bytes)}}, {{"ok", true}});
  m->journal().record_violation("X", json::object(), {{"error", 87}}, "bad size");
  auto lines = m->journal().read_all();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["args"]["in"], "007fff10");
  EXPECT_EQ(lines[0]["pid"], getpid());
  EXPECT_THAT(lines[0]["time"].get<std::string>(), ::testing::MatchesRegex("[0-9-]+T[0-9:.]+Z"));
  EXPECT_EQ(lines[1]["violation"], "bad size");
  // Blanks are skipped wherever they stand and both letter cases are accepted.
  EXPECT_EQ(from_hex("00 7F ff10"), std::vector<uint8_t>(bytes, bytes + 4));
  // Three digits leave a high half without its low half.
  EXPECT_THROW(from_hex("abc"), std::invalid_argument);
  EXPECT_THROW(from_hex("zz"), std::invalid_argument);
}

// The journal's own writer of JSON text gives what the generic dump gives, for the values it
// writes itself and for those it hands on.
TEST(Journal, CompactTextIsTheDump) {
  const json cases[] = {
      json::object(),
      json::array(),
      {{"code", "0x2d1400"},
       {"in", "00ff7f"},
       {"in_size", 4104},
       {"path", "\\\\.\\PhysicalDrive0"}},
      {{"error", 0}, {"length", 4096}, {"physical", "0x100000"}, {"returned", 24}},
      {{"n", -5}, {"u", UINT64_MAX}, {"i", INT64_MIN}, {"t", true}, {"f", false}, {"z", nullptr}},
      {{"list", {1, "two", json::array(), {{"k", "v"}}}}, {"nested", {{"a", {{"b", 1}}}}}},
      {{"quote", "a\"b"}, {"tab", "a\tb"}, {"del", "\x7f"}, {"space", " ~"}},
      {{"bad utf-8", std::string("a\xff\\b")}, {"\u00e9", "\u00e9t\u00e9"}},
      {{"key \"q\"", 1}, {"back\\slash", "C:\\x"}},
      {{"controls", std::string("\x01\x1f\b\f\n\r\t\0z", 10)}, {"nested", {"\x02", "\\"}}},
      {{"float", 1.5}, {"x", 2}},
      json::binary({1, 2, 3}),
      "plain",
      42,
  };
  for (const json& v : cases) {
    // The replace handler is needed for the invalid UTF-8 case: the default, strict one would
    // throw.
    const std::string want = "prefix" + v.dump(-1, ' ', false, json::error_handler_t::replace);
    // Starting with text already in place shows that the writer appends and doesn't overwrite.
    std::string text = "prefix";
    append_compact_json(text, v);
    EXPECT_EQ(text, want);
    JournalText line;
    line.append(std::string_view("prefix"));
    append_compact_json(line, v);
    EXPECT_EQ(std::string(line.data(), line.size()), want);
  }
}

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Full at its bound, the journal moves to journal.1.jsonl (the one before is replaced) and a
// new one starts, for this writer and for another that holds the old file open.
TEST(Journal, IsRotatedAtItsBound) {
  TempMachine tm;
  const std::string path = Machine::current()->journal().path();
  // Two writers on one path, each with its own descriptor and a bound of 1000 bytes.
  Journal one(path, 1000), two(path, 1000);
  EXPECT_EQ(one.rotated_path().substr(one.rotated_path().rfind('/') + 1), "journal.1.jsonl");
  two.record("two", {{"i", 0}}, json::object());  // holds the first file open
  const std::string big(300, 'x');
  // Size is checked before a write, so the last line may pass the bound. A padded line takes about
  // 400 bytes and the first "two" line about 90: the file grows to roughly 490, 890 and 1290, then
  // i = 3 finds it full, rotates it and starts the new one.
  for (int i = 0; i < 4; ++i) one.record("one", {{"i", i}, {"pad", big}}, json::object());
  // The file `two` holds still has a name, journal.1.jsonl, so its link count doesn't give it
  // away; its size past the bound does, and the path is then looked up again.
  two.record("two", {{"i", 1}}, json::object());  // follows to the new file
  ASSERT_LT(std::filesystem::file_size(path), 1000u);
  auto now = Journal(path).read_all();
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(now[0]["args"]["i"], 3);
  EXPECT_EQ(now[1]["call"], "two");
  auto before = Journal(one.rotated_path()).read_all();
  ASSERT_EQ(before.size(), 4u);
  EXPECT_EQ(before[0]["call"], "two");
  EXPECT_EQ(before[3]["args"]["i"], 2);
  // The next rotation replaces the earlier file.
  for (int i = 4; i < 8; ++i) one.record("one", {{"i", i}, {"pad", big}}, json::object());
  before = Journal(one.rotated_path()).read_all();
  ASSERT_FALSE(before.empty());
  // i = 3 and the second "two" line were in the file, i = 4 and 5 filled it, and i = 6 moved it
  // away, so the rotated file now starts with 3.
  EXPECT_EQ(before[0]["args"]["i"], 3);
}

// A line is the dump of the object {time, pid, call, args, result[, violation]}, and lines go
// to whatever file the path names when they are written.
TEST(Journal, LineFormAndTheFileItFollows) {
  TempMachine tm;
  auto m = Machine::current();
  const std::string path = m->journal().path();
  m->journal().record("Call \"q\"", {{"path", std::string("a\xff\\b")}, {"n", 3}}, {{"error", 0}});
  m->journal().record_violation("X", json::object(), {{"error", 87}}, "bad \u00e9 size");
  std::istringstream lines(file_text(path));
  std::string line;
  for (bool violation : {false, true}) {
    ASSERT_TRUE(std::getline(lines, line));
    json got = json::parse(line);
    // The time can't be foretold, so it is taken from the line itself; the other members are
    // compared with fixed values.
    json want = {
        {"time", got["time"]},
        {"pid", getpid()},
        {"call", violation ? "X" : "Call \"q\""},
        {"args", violation ? json::object() : json{{"path", "a\xef\xbf\xbd\\b"}, {"n", 3}}},
        {"result", {{"error", violation ? 87 : 0}}}};
    if (violation) want["violation"] = "bad \u00e9 size";
    // Compares text, not parsed values, so member order, blanks and escapes count as well.
    EXPECT_EQ(line, want.dump());
  }

  m->journal().record("after-truncation", json::object(), json::object());
  std::ofstream(path, std::ios::trunc).close();  // in place: the same file, emptied
  // The held descriptor stays valid. It was opened with O_APPEND, so the write lands at the new
  // end, offset 0, and not after a gap of zero bytes.
  m->journal().record("truncated", json::object(), json::object());
  // Parsing the whole file as one document succeeds only if it holds a single line.
  EXPECT_EQ(json::parse(file_text(path))["call"], "truncated");

  ASSERT_EQ(::unlink(path.c_str()), 0);
  // The held file has no name left (link count 0), so the writer opens the path again and creates
  // it.
  m->journal().record("removed", json::object(), json::object());
  EXPECT_EQ(json::parse(file_text(path))["call"], "removed");

  std::ofstream(path + ".new") << "{\"call\":\"other\"}\n";
  ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
  // The rename took the held file's last name, so this line is appended to the new file, after
  // "other".
  m->journal().record("replaced", json::object(), json::object());
  auto all = m->journal().read_all();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["call"], "other");
  EXPECT_EQ(all[1]["call"], "replaced");

  // A forked child writes its own pid.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child inherits the cached pid; the fork handler clears it, so it is asked for again
    // here.
    m->journal().record("child", json::object(), json::object());
    // _exit skips destructors and exit handlers, so the child doesn't tear down `tm` or go on with
    // the tests.
    _exit(0);
  }
  int status = 0;
  // Waiting first ensures that the child's line is written before the journal is read.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  all = m->journal().read_all();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2]["pid"], child);
}

}  // namespace
}  // namespace simhost
