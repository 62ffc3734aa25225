/*
 * Runs the tool in-process and checks its exit status, its error text and what it leaves on disk.
 * The fixture gives each test a fresh temporary folder as working directory, so relative names in
 * the cases resolve inside it.
 */
#include "zolvaserver/events/l10n_file_tool.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "zolvaserver/events/builtin_event_catalogue.h"

namespace zolva {
namespace {

namespace fs = std::filesystem;

class L10nFileTool : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "/l10n-tool-XXXXXX";
    // mkdtemp replaces the X's in place, so `pattern` holds the real folder name only after this
    // call.
    ASSERT_TRUE(mkdtemp(pattern.data()));
    dir_ = pattern;
    before_ = fs::current_path();
    fs::current_path(dir_);  // a refused option must not land in the folder as a file
  }
  void TearDown() override {
    // Step out before deleting, or the process would be left in a folder that no longer exists.
    fs::current_path(before_);
    fs::remove_all(dir_);
  }
  std::string dir_;
  fs::path before_;
};

TEST_F(L10nFileTool, WritesTheCatalogue) {
  std::ostringstream err;
  const std::string out = dir_ + "/en-us.json";
  ASSERT_EQ(run_l10n_file_tool({out}, err), 0) << err.str();
  EXPECT_EQ(err.str(), "");
  std::ifstream in(out, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, builtin_event_catalogue() + "\n");
}

TEST_F(L10nFileTool, RefusesOptionsAndOtherArgumentCountsWritingNothing) {
  // The "out.json", "-o" case also has a wrong count, but options are checked first, so its
  // message names '-o'. The last case passes the argument checks and gets status 1 because
  // ofstream creates no missing folders.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"--help"}, 2, "zolva_l10n_file: unknown option '--help'\nusage: zolva_l10n_file OUT\n"},
      {{"-h"}, 2, "zolva_l10n_file: unknown option '-h'\nusage: zolva_l10n_file OUT\n"},
      {{"out.json", "-o"}, 2, "zolva_l10n_file: unknown option '-o'\nusage: zolva_l10n_file OUT\n"},
      {{}, 2, "usage: zolva_l10n_file OUT\n"},
      {{"a.json", "b.json"}, 2, "usage: zolva_l10n_file OUT\n"},
      {{""}, 2, "usage: zolva_l10n_file OUT\n"},
      {{"no/such/folder/en-us.json"},
       1,
       "zolva_l10n_file: cannot write no/such/folder/en-us.json\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream err;
    EXPECT_EQ(run_l10n_file_tool(c.args, err), c.status) << c.err;
    EXPECT_EQ(err.str(), c.err);
  }
  EXPECT_TRUE(fs::is_empty(dir_));
}

}  // namespace
}  // namespace zolva
