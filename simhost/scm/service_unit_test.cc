/*
 * Checks the text side of service units directly (quoting, path checks, command lines, the stop
 * timeout), then the same rules through the w32 service-control calls. The UnitFolder cases point
 * ZOLVA_ROOT at a temporary folder, so the calls work on real unit files that the tests read back.
 * That variable is shared by the whole process, so the fixture sets it before its cases and unsets
 * it after them. A last case compares GetModuleFileNameW with the path Linux reports for the
 * running program.
 */
#include "simhost/scm/service_unit.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "scm/scm.h"
#include "simhost/machine/utf16.h"
#include "w32/w32.h"

namespace simhost {
namespace {

// The third path holds a real backslash and the letter t, not a tab: /o"p\t/x becomes /o\"p\\t/x
// inside the outer quotation marks. In the fourth, %n and $HOME are plain folder text, so their
// signs are doubled to keep systemd from expanding them.
TEST(ServiceUnit, QuotesAndEscapesTheProgramPath) {
  const struct {
    std::string path, quoted;
  } cases[] = {
      {"/opt/zolva/bin/zolva_server", "\"/opt/zolva/bin/zolva_server\""},
      {"/opt/my dir/zolva_server", "\"/opt/my dir/zolva_server\""},
      {"/o\"p\\t/x", "\"/o\\\"p\\\\t/x\""},
      {"/a%n/$HOME/b", "\"/a%%n/$$HOME/b\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_exec_path(c.path), c.quoted) << c.path;
}

// A newline would end the ExecStart line and turn the rest of the path into a directive of its
// own. The last case is refused because a lone 0xFF byte is not valid UTF-8.
TEST(ServiceUnit, RefusesControlCharactersAndRelativePaths) {
  for (const std::string& bad :
       {std::string("/a\nExecStartPre=/bin/sh"), std::string("/a\tb"), std::string("/a\x7f"),
        std::string("relative/zolva"), std::string(""), std::string("/bad\xff")})
    EXPECT_FALSE(unit_path_acceptable(bad)) << bad;
  // Bytes above 0x7F pass when they form valid UTF-8: C3 A9 is one two-byte character. The space
  // passes too, since the ExecStart word is quoted.
  EXPECT_TRUE(unit_path_acceptable("/opt/zolva \xc3\xa9/zolva_server"));
}

TEST(ServiceUnit, ProgramOfCommandLine) {
  EXPECT_EQ(program_of_command_line("\"/a b/c\""), "/a b/c");
  EXPECT_EQ(program_of_command_line("/a/c"), "/a/c");
  EXPECT_EQ(program_of_command_line("\"/a b/c"), "");
  EXPECT_EQ(program_of_command_line("\"/a\" -x"), "");
}

TEST(ServiceUnit, TimeoutStopSecIsReplacedOrAdded) {
  const std::string text = unit_text("ZolvaServer", "/x", 120);
  EXPECT_EQ(unit_timeout_stop_sec(text), 120u);
  EXPECT_EQ(unit_timeout_stop_sec(with_timeout_stop_sec(text, 7)), 7u);
  const std::string bare = "[Service]\nType=notify\n";
  // With no line to replace, the new one goes right after the [Service] header. Appended to the
  // end of a full unit it would fall under [Install].
  EXPECT_EQ(with_timeout_stop_sec(bare, 9), "[Service]\nTimeoutStopSec=9\nType=notify\n");
}

class UnitFolder : public ::testing::Test {
 protected:
  // The process id keeps parallel runs apart; the removal clears what an earlier process with the
  // same id left. The root is not created here: CreateServiceW has to make the folders itself, and
  // the refusal test relies on their absence.
  void SetUp() override {
    root_ =
        std::filesystem::temp_directory_path() / ("zolva-scm-unit-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root_);
    ::setenv("ZOLVA_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("ZOLVA_ROOT");
    std::filesystem::remove_all(root_);
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::filesystem::path root_;
};

// The steps depend on each other: the unit made first is changed, survives a second install, and
// is deleted last.
TEST_F(UnitFolder, CreateOpenChangeDeleteThroughTheW32Calls) {
  w32::SC_HANDLE manager = w32::OpenSCManagerW(nullptr, nullptr, w32::SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(w32::OpenServiceW(manager, u"ZolvaServer", w32::DELETE), nullptr);
  EXPECT_EQ(w32::GetLastError(), w32::ERROR_SERVICE_DOES_NOT_EXIST);

  w32::SC_HANDLE service = w32::CreateServiceW(
      manager, u"ZolvaServer", u"ZolvaServer", w32::SERVICE_ALL_ACCESS,
      w32::SERVICE_WIN32_OWN_PROCESS, w32::SERVICE_DEMAND_START, w32::SERVICE_ERROR_NORMAL,
      u"\"/opt/zolva 1/bin/zolva_server\"", nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(service, nullptr);
  const std::string path = root_.string() + "/etc/systemd/system/ZolvaServer.service";
  EXPECT_EQ(read(path),
            "[Unit]\nDescription=ZolvaServer\n\n[Service]\nType=notify\n"
            "ExecStart=\"/opt/zolva 1/bin/zolva_server\"\nTimeoutStopSec=120\nRestart=no\n\n"
            "[Install]\nWantedBy=multi-user.target\n");
  // The preshutdown timeout is in milliseconds and TimeoutStopSec in whole seconds, rounded up:
  // 90500 ms is 90.5 s and gives 91, so the service never gets less time than it asked for.
  w32::SERVICE_PRESHUTDOWN_INFO info{90500};
  EXPECT_EQ(w32::ChangeServiceConfig2W(service, w32::SERVICE_CONFIG_PRESHUTDOWN_INFO, &info),
            w32::TRUE);
  EXPECT_EQ(unit_timeout_stop_sec(read(path)), 91u);
  EXPECT_EQ(w32::ChangeServiceConfig2W(service, 1, &info), w32::FALSE);
  EXPECT_EQ(w32::CloseServiceHandle(service), w32::TRUE);

  // A second install fails with 1073 and leaves the unit as it was.
  EXPECT_EQ(w32::CreateServiceW(manager, u"ZolvaServer", u"ZolvaServer", w32::SERVICE_ALL_ACCESS,
                                w32::SERVICE_WIN32_OWN_PROCESS, w32::SERVICE_DEMAND_START,
                                w32::SERVICE_ERROR_NORMAL, u"\"/other\"", nullptr, nullptr, nullptr,
                                nullptr, nullptr),
            nullptr);
  EXPECT_EQ(w32::GetLastError(), w32::ERROR_SERVICE_EXISTS);

  // Opening with no access rights succeeds; the missing DELETE right shows only when the handle is
  // used, and the unit stays for the next step.
  w32::SC_HANDLE readonly = w32::OpenServiceW(manager, u"ZolvaServer", 0);
  ASSERT_NE(readonly, nullptr);
  EXPECT_EQ(w32::DeleteService(readonly), w32::FALSE);
  EXPECT_EQ(w32::GetLastError(), w32::ERROR_ACCESS_DENIED);
  w32::CloseServiceHandle(readonly);

  w32::SC_HANDLE doomed = w32::OpenServiceW(manager, u"ZolvaServer", w32::DELETE);
  ASSERT_NE(doomed, nullptr);
  EXPECT_EQ(w32::DeleteService(doomed), w32::TRUE);
  EXPECT_FALSE(std::filesystem::exists(path));
  // The handle outlives the unit, so a second delete reports a missing service and not a bad
  // handle.
  EXPECT_EQ(w32::DeleteService(doomed), w32::FALSE);
  EXPECT_EQ(w32::GetLastError(), w32::ERROR_SERVICE_DOES_NOT_EXIST);
  w32::CloseServiceHandle(doomed);
  w32::CloseServiceHandle(manager);
}

TEST_F(UnitFolder, CreateRefusesUnsafePathsAndNames) {
  w32::SC_HANDLE manager = w32::OpenSCManagerW(nullptr, nullptr, w32::SC_MANAGER_ALL_ACCESS);
  const struct {
    const char16_t* name;
    const char16_t* command;
    w32::DWORD error;
  } cases[] = {
      {u"ZolvaServer", u"\"/opt/x\nExecStartPre=/bin/evil\"", w32::ERROR_INVALID_PARAMETER},
      {u"ZolvaServer", u"\"relative\"", w32::ERROR_INVALID_PARAMETER},
      {u"ZolvaServer", u"\"/opt/x\" --extra", w32::ERROR_INVALID_PARAMETER},
      {u"../evil", u"\"/opt/x\"", w32::ERROR_INVALID_NAME},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(w32::CreateServiceW(manager, c.name, c.name, w32::SERVICE_ALL_ACCESS,
                                  w32::SERVICE_WIN32_OWN_PROCESS, w32::SERVICE_DEMAND_START,
                                  w32::SERVICE_ERROR_NORMAL, c.command, nullptr, nullptr, nullptr,
                                  nullptr, nullptr),
              nullptr);
    EXPECT_EQ(w32::GetLastError(), c.error);
  }
  // Refusal must come before anything is written: not even the parent folders of the unit may
  // exist.
  EXPECT_FALSE(std::filesystem::exists(root_ / "etc"));
  w32::CloseServiceHandle(manager);
}

TEST(ModuleFileName, IsThisProgram) {
  w32::WCHAR buffer[260];
  const w32::DWORD n = w32::GetModuleFileNameW(nullptr, buffer, 260);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(utf16_to_utf8(buffer), std::filesystem::read_symlink("/proc/self/exe").string());
  // When the path does not fit, the call returns the buffer size, sets the error and still ends
  // the cut text with a NUL in the last element.
  w32::WCHAR tiny[4];
  EXPECT_EQ(w32::GetModuleFileNameW(nullptr, tiny, 4), 4u);
  EXPECT_EQ(w32::GetLastError(), w32::ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(tiny[3], 0);
}

}  // namespace
}  // namespace simhost
