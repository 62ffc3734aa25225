#include "zolvactl/utils/host_paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "simhost/machine/machine.h"
#include "simhost/machine/temp_machine.h"

namespace zolvactl {
namespace {

const char* const kTail = "\\Quorvantine\\logs\\zolvactl.log";

// Sets or clears an environment variable for one test and puts it back after.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

void rewrite_windows(const std::string& root, const nlohmann::json& windows) {
  nlohmann::json doc;
  {
    std::ifstream in(root + "/host.json");
    doc = nlohmann::json::parse(in);
  }
  doc["windows"] = windows;
  std::ofstream(root + "/host.json") << doc.dump(1);
}

// The log file's mapping, made from host.json's Windows folders and drive letters alone, agrees
// with the whole machine's, whatever those folders and letters and the case of the folders on
// disk.
TEST(NativeProgramFilesPath, AgreesWithTheWholeMachine) {
  simhost::InitOptions options;
  options.nvme_count = 2;
  simhost::TempMachine machine(options);
  const std::string& root = machine.root();
  ::mkdir((root + "/fs/data").c_str(), 0755);
  ::mkdir((root + "/fs/data/Apps").c_str(), 0755);
  ::mkdir((root + "/fs/data/Apps/quorvantine").c_str(), 0755);

  struct Case {
    nlohmann::json windows;  // null: as init wrote it
    const char* program_files_env;
    std::string expected;
  };
  const Case cases[] = {
      {nullptr, nullptr, root + "/fs/C/Program Files/Quorvantine/logs/zolvactl.log"},
      {nullptr, "C:\\Program Files", root + "/fs/C/Program Files/Quorvantine/logs/zolvactl.log"},
      {{{"program_files", "D:\\apps"}, {"drives", {{"C", "C"}, {"D", "data"}}}},
       nullptr,
       root + "/fs/data/Apps/quorvantine/logs/zolvactl.log"},
      {{{"program_files", "D:\\apps"}, {"drives", {{"C", "C"}, {"D", "data"}}}},
       "C:\\Program Files",
       root + "/fs/C/Program Files/Quorvantine/logs/zolvactl.log"},
      {{{"drives", {{"D", "data"}}}}, nullptr, ""},  // no drive C: no file
      {{{"program_files", "D:\\apps"}, {"drives", {{"C", "C"}, {"D", "data"}}}}, "E:\\Other", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.windows.dump() + " " + (c.program_files_env ? c.program_files_env : "-"));
    if (!c.windows.is_null()) rewrite_windows(root, c.windows);
    EnvVar env("ProgramFiles", c.program_files_env);
    EXPECT_EQ(NativeProgramFilesPath(kTail), c.expected);
    try {
      simhost::Machine::current();  // from here on the whole machine answers
    } catch (const simhost::MachineError&) {
      // refused as a whole as well: the answer stays empty
    }
    EXPECT_EQ(NativeProgramFilesPath(kTail), c.expected);
  }
}

// Without a machine, or with a host.json the quick reader cannot follow, the whole machine
// decides (and reports its error).
TEST(NativeProgramFilesPath, LeavesBrokenMachinesToTheWholeMachine) {
  {
    EnvVar env("ZOLVA_SIMHOST", "/nonexistent/zolvactl-machine");
    EXPECT_EQ(NativeProgramFilesPath(kTail), "");
  }
  simhost::TempMachine machine;
  std::ofstream(machine.root() + "/host.json") << R"({"windows": {"drives": )";
  EnvVar env("ProgramFiles", nullptr);
  EXPECT_EQ(NativeProgramFilesPath(kTail), "");
  std::ofstream(machine.root() + "/host.json") << R"({"cpu": {"windows": {"drives": {"C": "C"}}})";
  EXPECT_EQ(NativeProgramFilesPath(kTail), "");
}

}  // namespace
}  // namespace zolvactl
