#include "w32/shell.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "simhost/machine/faults.h"
#include "simhost/machine/journal.h"
#include "simhost/machine/state_store.h"
#include "simhost/machine/temp_machine.h"
#include "w32/w32.h"

namespace w32 {
namespace {

using nlohmann::json;

// host.json replaced as the machine's tools do it (a new file renamed over the old one).
void replace_host_json(const std::string& root, const json& doc) {
  const std::string path = root + "/host.json";
  std::ofstream(path + ".new") << doc.dump();
  ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
}

std::string special_folder(int csidl, BOOL create = FALSE) {
  char folder[MAX_PATH] = {};
  if (!SHGetSpecialFolderPathA(nullptr, folder, csidl, create)) return "(FALSE)";
  return folder;
}

TEST(SHGetSpecialFolderPathA, AnswersTheWindowsFolders) {
  simhost::TempMachine m;
  replace_host_json(m.root(), {{"windows",
                                {{"program_files", "D:\\Apps"},
                                 {"windows_dir", "C:\\WinNT"},
                                 {"drives", {{"C", "C"}, {"D", "data"}}}}}});
  const std::pair<int, const char*> cases[] = {
      {CSIDL_PROGRAM_FILES, "D:\\Apps"},
      {CSIDL_WINDOWS, "C:\\WinNT"},
      {CSIDL_SYSTEM, "C:\\WinNT\\System32"},
      {0x1a /* CSIDL_APPDATA */, "(FALSE)"},
  };
  for (const auto& [csidl, want] : cases) EXPECT_EQ(special_folder(csidl), want) << csidl;
  struct stat st;
  EXPECT_NE(::stat((m.root() + "/fs/data/Apps").c_str(), &st), 0);
  EXPECT_EQ(special_folder(CSIDL_PROGRAM_FILES, TRUE), "D:\\Apps");
  EXPECT_EQ(::stat((m.root() + "/fs/data/Apps").c_str(), &st), 0);  // made by create
  EXPECT_FALSE(SHGetSpecialFolderPathA(nullptr, nullptr, CSIDL_PROGRAM_FILES, FALSE));
}

// The path calls read host.json's "windows" member alone: they answer on a machine whose other
// members the whole machine refuses, with the machine's own state (faults) and journal, while
// the calls that need the whole machine fail.
TEST(SHGetSpecialFolderPathA, PathCallsNeedOnlyTheWindowsMember) {
  simhost::TempMachine m;
  replace_host_json(
      m.root(),
      {{"windows", {{"program_files", "D:\\Apps"}, {"drives", {{"C", "C"}, {"D", "data"}}}}},
       {"cpu", {{"logical_count", "many"}}}});
  ::mkdir((m.root() + "/fs/data").c_str(), 0755);
  ::mkdir((m.root() + "/fs/data/APPS").c_str(), 0755);

  EXPECT_EQ(special_folder(CSIDL_PROGRAM_FILES), "D:\\Apps");
  EXPECT_EQ(native_path("D:\\apps\\x.log"), m.root() + "/fs/data/APPS/x.log");
  EXPECT_EQ(CreateFileA("D:\\apps\\x.log", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                        FILE_ATTRIBUTE_NORMAL, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_NOT_READY);

  simhost::StateStore state(m.root());
  simhost::Fault fault;
  fault.point = "SHGetSpecialFolderPathA";
  fault.error = ERROR_ACCESS_DENIED;
  simhost::add_fault(state, fault);
  EXPECT_EQ(special_folder(CSIDL_PROGRAM_FILES), "(FALSE)");
  EXPECT_EQ(special_folder(CSIDL_PROGRAM_FILES), "D:\\Apps");  // one failure given

  const simhost::Journal journal(m.root() + "/journal.jsonl");
  const auto calls = journal.read_calls("SHGetSpecialFolderPathA");  // failures only
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["result"], (json{{"error", ERROR_ACCESS_DENIED}, {"ok", false}}));
  EXPECT_EQ(journal.read_calls("fault").size(), 1u);
}

}  // namespace
}  // namespace w32
