#include "simhost/machine/machine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "simhost/machine/json_member.h"
#include "simhost/machine/live_mark.h"
#include "simhost/machine/temp_machine.h"

namespace simhost {
namespace {

using nlohmann::json;

const char* const kBrand = "Test CPU @ 1.00GHz";  // differs from CpuConfig's default

// Replaces host.json as the machine's tools do: a new file renamed over the old one.
void replace_host_json(const std::string& root, const std::string& text) {
  const std::string path = root + "/host.json";
  std::ofstream(path + ".new") << text;
  ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
}

// A host.json with the given "windows" member and a cpu member of its own, so that a machine
// made from the "windows" member alone tells itself apart from the whole one.
std::string host_json(const json& windows) {
  return json{{"windows", windows}, {"cpu", {{"brand", kBrand}}}}.dump();
}

std::string error_of(std::shared_ptr<const Machine> (*call)()) {
  try {
    call();
  } catch (const MachineError& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(MarkPids, NamesTheMarksOfTheRunFolderAlone) {
  TempMachine tm;
  const auto m = Machine::open(tm.root());
  EXPECT_TRUE(mark_pids(tm.root()).empty());
  std::vector<unsigned long> pids;
  {
    const LiveMark mark(*m);
    // Names that are no mark's: another prefix, a token not of the mark's form, no suffix.
    for (const char* name : {"notify-77-0.sock", "owner-88.lock", "owner-99-xyz.lock",
                             "owner-66-00ff.lockx", "owner-55-00ff"})
      std::ofstream(tm.root() + "/run/" + name) << "";
    std::ofstream(tm.root() + "/run/owner-123-00000000000000ab.lock") << "";  // a dead mark
    pids = mark_pids(tm.root());
  }
  std::sort(pids.begin(), pids.end());
  std::vector<unsigned long> expected = {123, static_cast<unsigned long>(::getpid())};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(pids, expected);
  EXPECT_EQ(mark_pids(tm.root()), std::vector<unsigned long>{123});  // the living one went
  EXPECT_TRUE(mark_pids(tm.root() + "/none").empty());
}

// The machine's own files damaged, or something else in their place: the open names the file
// and says what is wrong, without waiting on a FIFO or reading /dev/zero without end, and
// without following a link (whose target a rename would never replace).
TEST(MachineOpen, OwnFilesThatAreDamagedOrNotRegularAreNamed) {
  namespace fs = std::filesystem;
  struct Case {
    const char* file;
    const char* kind;
    const char* says;
  };
  const Case cases[] = {
      {"host.json", "not json", "is not valid JSON"},
      {"host.json", "array", "is not a JSON object"},
      {"host.json", "link", "is not a regular file (a symbolic link)"},
      {"host.json", "dangling", "is not a regular file (a symbolic link)"},
      {"host.json", "fifo", "is not a regular file (a FIFO)"},
      {"host.json", "zero", "is not a regular file (a symbolic link)"},
      {"host.json", "folder", "is not a regular file (a folder)"},
      {"state.json", "not json", "is damaged"},
      {"state.json", "array", "is not a JSON object"},
      {"state.json", "link", "is not a regular file (a symbolic link)"},
      {"state.json", "dangling", "is not a regular file (a symbolic link)"},
      {"state.json", "fifo", "is not a regular file (a FIFO)"},
      {"state.json", "zero", "is not a regular file (a symbolic link)"},
      {"state.json", "folder", "is not a regular file (a folder)"},
      {"state.lock", "link", "is not a regular file (a symbolic link)"},
      {"state.lock", "fifo", "is not a regular file (a FIFO)"},
      {"state.lock", "zero", "is not a regular file (a symbolic link)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + ": " + c.kind);
    TempMachine tm({}, false);
    const std::string path = tm.root() + "/" + c.file;
    const std::string kept = tm.root() + "/kept";
    ASSERT_EQ(std::rename(path.c_str(), kept.c_str()), 0);
    const std::string kind = c.kind;
    if (kind == "not json") {
      std::ofstream(path) << "{\"windows\": {";
    } else if (kind == "array") {
      std::ofstream(path) << "[1, 2]";
    } else if (kind == "link") {
      fs::create_symlink(kept, path);
    } else if (kind == "dangling") {
      fs::create_symlink(tm.root() + "/none", path);
    } else if (kind == "fifo") {
      ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
    } else if (kind == "zero") {
      fs::create_symlink("/dev/zero", path);
    } else {
      fs::create_directory(path);
    }
    std::string error = "(no error)";
    try {
      Machine::open(tm.root());
    } catch (const MachineError& e) {
      error = e.what();
    }
    EXPECT_NE(error.find(path + " " + c.says), std::string::npos) << error;
  }
}

// A link left at the name of the file a write makes is neither followed nor its target written.
TEST(StateStoreWrite, ALinkAtTheTemporaryNameIsNotFollowed) {
  TempMachine tm({}, false);
  const std::string target = tm.root() + "/elsewhere";
  std::ofstream(target) << "keep";
  std::filesystem::create_symlink(target, tm.root() + "/state.json.tmp");
  Machine::open(tm.root())->state().update([](json& s) { s["written"] = true; });
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
  EXPECT_TRUE(
      std::filesystem::is_regular_file(std::filesystem::symlink_status(tm.root() + "/state.json")));
  EXPECT_EQ(Machine::open(tm.root())->state().read()["written"], true);
}

TEST(HostJsonText, PutsTheWindowsMemberFirstAndKeepsEveryValue) {
  const json windows = {{"program_files", "D:\\Apps"}, {"drives", {{"D", "data"}, {"C", "C"}}}};
  struct Row {
    const char* name;
    json doc;
  };
  const Row rows[] = {
      {"windows sorts last",
       {{"cpu", {{"brand", kBrand}}}, {"nvme", {1, 2.5}}, {"windows", windows}}},
      {"windows alone", {{"windows", windows}}},
      {"no windows", {{"cpu", {{"brand", kBrand}}}, {"a", nullptr}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string text = host_json_text(r.doc);
    EXPECT_EQ(json::parse(text), r.doc);
    if (r.doc.contains("windows")) {
      EXPECT_EQ(text.rfind("{\n  \"windows\": ", 0), 0u) << text;
      // Each member's text as dump(2) writes it, one level in.
      std::string inner = r.doc["windows"].dump(2);
      for (size_t at = inner.find('\n'); at != std::string::npos; at = inner.find('\n', at + 3))
        inner.insert(at + 1, "  ");
      EXPECT_NE(text.find("\"windows\": " + inner), std::string::npos) << text;
    } else {
      EXPECT_EQ(text, r.doc.dump(2) + "\n");
    }
    EXPECT_EQ(text.back(), '\n');
  }
  // A file written so is skimmed to its first member.
  const std::string text = host_json_text(rows[0].doc);
  const MemberScan scan = TopLevelMember(text, "windows");
  ASSERT_TRUE(scan.followed && scan.value);
  EXPECT_LT(size_t(scan.value->data() - text.data()), size_t(20));
}

TEST(CurrentWindows, ReadsTheWindowsMemberAloneUntilTheWholeMachineIsOpen) {
  TempMachine tm;
  replace_host_json(tm.root(), host_json({{"program_files", "D:\\Apps"},
                                          {"drives", {{"C", "C"}, {"D", "data"}}}}));
  auto view = Machine::current_windows();
  EXPECT_EQ(view->root(), tm.root());
  EXPECT_EQ(view->host().windows.program_files, "D:\\Apps");
  EXPECT_EQ(view->host().windows.drives.at('D'), "data");
  EXPECT_NE(view->host().cpu.brand, kBrand);    // the rest of host.json was not read
  EXPECT_EQ(Machine::current_windows(), view);  // kept while nothing changes

  auto whole = Machine::current();
  EXPECT_EQ(whole->host().cpu.brand, kBrand);
  EXPECT_EQ(Machine::current_windows(), whole);  // once open, the whole machine serves
}

TEST(CurrentWindows, FollowsTheVariableAndHostJson) {
  TempMachine first;
  replace_host_json(first.root(), host_json({{"program_files", "C:\\One"}}));
  EXPECT_EQ(Machine::current_windows()->host().windows.program_files, "C:\\One");
  replace_host_json(first.root(), host_json({{"program_files", "C:\\Two"}}));
  EXPECT_EQ(Machine::current_windows()->host().windows.program_files, "C:\\Two");
  {
    TempMachine second;  // selected while it lives
    EXPECT_EQ(Machine::current_windows()->root(), second.root());
    EXPECT_EQ(Machine::current_windows()->host().windows.program_files, "C:\\Program Files");
  }
  auto back = Machine::current_windows();
  EXPECT_EQ(back->root(), first.root());
  EXPECT_EQ(back->host().windows.program_files, "C:\\Two");
}

TEST(CurrentWindows, NeedsNothingButTheWindowsMember) {
  TempMachine tm;
  // The rest of the document only has to be skimmable: a member the whole machine refuses
  // does not stop path mapping.
  replace_host_json(
      tm.root(), R"({"cpu": {"logical_count": "many"}, "windows": {"current_dir": "C:\\Work"}})");
  EXPECT_EQ(Machine::current_windows()->host().windows.current_dir, "C:\\Work");
  EXPECT_NE(error_of(&Machine::current), "(no error)");
  replace_host_json(tm.root(), R"({"cpu": {}})");  // no member: the defaults
  EXPECT_EQ(Machine::current_windows()->host().windows.program_files, "C:\\Program Files");
}

// When the member cannot be read on its own, the whole machine decides, with its own error.
TEST(CurrentWindows, LeavesWhatItCannotReadToTheWholeMachine) {
  TempMachine tm;
  const char* const cases[] = {
      R"({"windows": {"drives": )",                      // cut short before the member's end
      R"({"cpu": {"windows": {"drives": {"C": "C"}}})",  // cut short: no member found
      R"(["windows"])",                                  // not an object
      R"({"windows": {"drives": {"C": tru}}})",          // the member does not parse
      R"({"windows": {"program_files": 5}})",            // the member does not check
      R"({"windows": {"program_files": "E:\\X"}})",      // E: is not a drive
      "",                                                // empty
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    replace_host_json(tm.root(), text);
    const std::string whole = error_of(&Machine::current);
    EXPECT_NE(whole, "(no error)");
    EXPECT_EQ(error_of(&Machine::current_windows), whole);
  }
  std::remove((tm.root() + "/host.json").c_str());
  EXPECT_NE(error_of(&Machine::current_windows).find("zolva-simhost init"), std::string::npos);
}

}  // namespace
}  // namespace simhost
