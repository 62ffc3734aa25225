// The process calls of the platform layer as both flavours of w32 must answer them (see
// portable_files_test.cc): the process list of the tool-help calls, a process opened by its id
// and the administrator test over its token (the steps of process_is_administrator), and a
// child that cannot start. A child that runs is not here: the simulated machine plays the
// children its host.json scripts, not programs.
#include <gtest/gtest.h>

#include <string>

#include "w32/w32.h"
#include "zolvaserver/platform/testing/scratch_folder.h"

namespace zolva {
namespace {

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(PortableProcess, SnapshotListsThisProgramOnceByItsExecutableName) {
  w32::HANDLE snapshot = w32::CreateToolhelp32Snapshot(w32::TH32CS_SNAPPROCESS, 0);
  ASSERT_NE(snapshot, w32::INVALID_HANDLE_VALUE) << w32::GetLastError();
  const w32::DWORD self = w32::GetCurrentProcessId();
  w32::PROCESSENTRY32 entry{};
  entry.dwSize = sizeof entry;
  int listed = 0, seen = 0;
  std::string name;
  w32::DWORD threads = 0;
  for (w32::BOOL more = w32::Process32First(snapshot, &entry); more;
       more = w32::Process32Next(snapshot, &entry)) {
    ++seen;
    EXPECT_EQ(entry.dwSize, sizeof entry);
    if (entry.th32ProcessID != self) continue;
    ++listed;
    name = entry.szExeFile;
    threads = entry.cntThreads;
  }
  EXPECT_EQ(w32::GetLastError(), w32::ERROR_NO_MORE_FILES);
  EXPECT_EQ(listed, 1);
  EXPECT_GE(threads, 1u);
  // The executable's file name: zolva_platform_portable_test here, zolva_platform_wine_test.exe
  // under wine (the simulated machine knows the first 15 characters of a name).
  EXPECT_EQ(name.rfind("zolva_platform_", 0), 0u) << name;
  EXPECT_TRUE(ends_with(name, ".exe")) << name;

  // Process32First starts the list again; Process32Next goes on from the one given last.
  ASSERT_TRUE(w32::Process32First(snapshot, &entry));
  const w32::DWORD first = entry.th32ProcessID;
  int again = 1;
  while (w32::Process32Next(snapshot, &entry)) ++again;
  EXPECT_EQ(again, seen);
  ASSERT_TRUE(w32::Process32First(snapshot, &entry));
  EXPECT_EQ(entry.th32ProcessID, first);
  EXPECT_TRUE(w32::CloseHandle(snapshot));
}

TEST(PortableProcess, SnapshotRefusals) {
  w32::HANDLE snapshot = w32::CreateToolhelp32Snapshot(w32::TH32CS_SNAPPROCESS, 0);
  ASSERT_NE(snapshot, w32::INVALID_HANDLE_VALUE);
  w32::PROCESSENTRY32 entry{};
  // A caller that did not set the size: the call fails and says so. Which error it names is
  // the system's (the simulated machine and wine say ERROR_INSUFFICIENT_BUFFER; Windows may
  // say ERROR_BAD_LENGTH), so only that there is one is asserted.
  entry.dwSize = sizeof entry - 1;
  w32::SetLastError(0);
  EXPECT_FALSE(w32::Process32First(snapshot, &entry));
  EXPECT_NE(w32::GetLastError(), 0u);
  entry.dwSize = 0;
  w32::SetLastError(0);
  EXPECT_FALSE(w32::Process32Next(snapshot, &entry));
  EXPECT_NE(w32::GetLastError(), 0u);
  w32::CloseHandle(snapshot);
}

TEST(PortableProcess, OpenProcessAndItsExitCode) {
  const w32::DWORD self = w32::GetCurrentProcessId();
  w32::HANDLE process = w32::OpenProcess(w32::PROCESS_QUERY_LIMITED_INFORMATION, w32::FALSE, self);
  ASSERT_NE(process, nullptr) << w32::GetLastError();
  w32::DWORD code = 0;
  ASSERT_TRUE(w32::GetExitCodeProcess(process, &code)) << w32::GetLastError();
  EXPECT_EQ(code, static_cast<w32::DWORD>(w32::STILL_ACTIVE));
  EXPECT_TRUE(w32::CloseHandle(process));

  // No process has id 0 to open, nor an id this far up (Windows counts them in fours).
  for (w32::DWORD none : {w32::DWORD{0}, w32::DWORD{0xFFFFFFFC}}) {
    w32::SetLastError(0);
    EXPECT_EQ(w32::OpenProcess(w32::PROCESS_QUERY_LIMITED_INFORMATION, w32::FALSE, none), nullptr)
        << none;
    EXPECT_EQ(w32::GetLastError(), w32::ERROR_INVALID_PARAMETER) << none;
  }
}

// The administrator test's steps, one by one: a primary token is no token to test membership
// with; its identification copy is, and answers as process_is_administrator does.
TEST(PortableProcess, TokenMembershipOfTheAdministrators) {
  w32::HANDLE process = w32::OpenProcess(w32::PROCESS_QUERY_LIMITED_INFORMATION, w32::FALSE,
                                         w32::GetCurrentProcessId());
  ASSERT_NE(process, nullptr);
  w32::HANDLE token = nullptr;
  ASSERT_TRUE(w32::OpenProcessToken(process, w32::TOKEN_QUERY | w32::TOKEN_DUPLICATE, &token))
      << w32::GetLastError();
  w32::PSID admins = nullptr;
  w32::SID_IDENTIFIER_AUTHORITY nt_authority = w32::SECURITY_NT_AUTHORITY;
  ASSERT_TRUE(w32::AllocateAndInitializeSid(&nt_authority, 2, w32::SECURITY_BUILTIN_DOMAIN_RID,
                                            w32::DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                            &admins));
  w32::BOOL member = 2;
  EXPECT_FALSE(w32::CheckTokenMembership(token, admins, &member));
  EXPECT_EQ(w32::GetLastError(), w32::ERROR_NO_IMPERSONATION_TOKEN);

  w32::HANDLE identification = nullptr;
  ASSERT_TRUE(w32::DuplicateToken(token, w32::SecurityIdentification, &identification))
      << w32::GetLastError();
  member = 2;
  ASSERT_TRUE(w32::CheckTokenMembership(identification, admins, &member)) << w32::GetLastError();
  EXPECT_TRUE(member == w32::TRUE || member == w32::FALSE) << member;
  EXPECT_EQ(member == w32::TRUE, w32::process_is_administrator(w32::GetCurrentProcessId()));
  EXPECT_FALSE(w32::process_is_administrator(0));
  w32::FreeSid(admins);
  w32::CloseHandle(identification);
  w32::CloseHandle(token);
  w32::CloseHandle(process);
}

TEST(PortableProcess, AChildThatNamesNoProgramDoesNotStart) {
  testing::ScratchFolder dir;  // on the simulated machine, the machine the child would run in
  w32::STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  w32::PROCESS_INFORMATION info{};
  std::string line = dir.path("zolva-no-such-program.exe") + " --help";
  EXPECT_FALSE(w32::CreateProcessA(nullptr, line.data(), nullptr, nullptr, w32::FALSE, 0, nullptr,
                                   nullptr, &startup, &info));
  EXPECT_EQ(w32::GetLastError(), w32::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(info.hProcess, nullptr);
}

}  // namespace
}  // namespace zolva
