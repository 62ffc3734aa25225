/*
 * Tests the process snapshot against real Linux children whose environments name different machine
 * folders. LinuxProcess fixes a child's choice of machine when it starts, ScopedEnv changes the
 * choice of the test process, and process_snapshot walks a snapshot into a map that the tests look
 * children up in. Further tests cover ended processes, unreadable environments and the error
 * codes.
 */
#include "w32/toolhelp.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "simhost/machine/machine.h"
#include "simhost/machine/temp_machine.h"
#include "w32/w32.h"

namespace w32 {
namespace {

// Sets or clears an environment variable for one scope.
class ScopedEnv {
 public:
  // The old value is copied before the change, since setenv and unsetenv may invalidate the
  // pointer getenv returned.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // A variable that was unset before is removed again rather than left empty.
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Not copied: the name must outlive this object, as a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

// A Linux program started with exactly the environment given (nullptr: ZOLVA_SIMHOST unset),
// killed and reaped at the end of the scope.
class LinuxProcess {
 public:
  LinuxProcess(const char* program, const char* simhost) {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
    if (simhost) env.push_back(std::string("ZOLVA_SIMHOST=") + simhost);
    // Built only after env is complete, because growing env could move its strings and leave these
    // pointers dangling.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // Local strings because argv takes writable char pointers. The argument makes sleep last 30
    // seconds; /bin/true ignores it.
    std::string name = program, arg = "30";
    char* argv[] = {name.data(), arg.data(), nullptr};
    if (::posix_spawn(&pid_, program, nullptr, nullptr, argv, envp.data()) != 0) pid_ = -1;
  }
  ~LinuxProcess() {
    // The guard matters: kill with pid -1 would signal every process this one is permitted to
    // signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // A copy would kill and reap the same pid a second time, when the number might already belong to
  // another process.
  LinuxProcess(const LinuxProcess&) = delete;
  LinuxProcess& operator=(const LinuxProcess&) = delete;
  DWORD pid() const { return DWORD(pid_); }

 private:
  pid_t pid_ = -1;
};

// pid -> entry of one snapshot, walked to its end.
std::map<DWORD, PROCESSENTRY32> process_snapshot() {
  std::map<DWORD, PROCESSENTRY32> out;
  HANDLE h = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  // EXPECT with an early return, because gtest's ASSERT macros cannot be used in a function that
  // returns a value.
  if (h == INVALID_HANDLE_VALUE) return out;
  PROCESSENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL ok = Process32First(h, &entry); ok; ok = Process32Next(h, &entry)) {
    // Each call clears the entry but must keep dwSize, which the next call checks again.
    EXPECT_EQ(entry.dwSize, sizeof entry);
    out[entry.th32ProcessID] = entry;
  }
  // Tells a walk that reached the end from one that stopped on some other error.
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  EXPECT_TRUE(CloseHandle(h));
  return out;
}

TEST(Toolhelp, SelectedMachineOfAnEnvironment) {
  using namespace std::string_literals;
  // The s suffix keeps the embedded NULs that separate entries. The cases show that the first
  // matching entry wins, that the last one needs no terminator, and that the name must match in
  // full: neither XZOLVA_SIMHOST nor ZOLVA_SIMHOSTS counts.
  const std::pair<std::string, std::string> cases[] = {
      {"A=1\0ZOLVA_SIMHOST=/m/one\0B=2\0"s, "/m/one"},
      {"ZOLVA_SIMHOST=/m/first\0ZOLVA_SIMHOST=/m/second\0"s, "/m/first"},
      {"ZOLVA_SIMHOST=/m/unterminated"s, "/m/unterminated"},
      {"ZOLVA_SIMHOST=\0"s, simhost::kDefaultMachineRoot},
      {"XZOLVA_SIMHOST=/m/x\0ZOLVA_SIMHOSTS=/m/y\0"s, simhost::kDefaultMachineRoot},
      {""s, simhost::kDefaultMachineRoot},
  };
  for (const auto& [environment, want] : cases) {
    EXPECT_EQ(detail::selected_machine_in(environment), want) << environment;
  }
}

// The snapshot lists the calling process and the processes whose environment selects the same
// machine folder, however the folder is spelled.
TEST(Toolhelp, ListsTheProcessesOfThisMachine) {
  simhost::TempMachine m;  // selected through ZOLVA_SIMHOST
  simhost::TempMachine other({}, false);
  const std::string link = m.root() + "-link";  // beside the machine, removed at the end
  ASSERT_EQ(::symlink(m.root().c_str(), link.c_str()), 0);
  // A scope guard: the deleter removes the symlink, not the string, and runs even when an ASSERT
  // leaves the test early. Declared after link, it is destroyed while the string still exists.
  const std::unique_ptr<const std::string, void (*)(const std::string*)> unlink_at_end(
      &link, [](const std::string* p) { ::unlink(p->c_str()); });
  const std::string trailing = m.root() + "//";
  // realpath resolves this only if the images folder exists; otherwise the spelling would be kept
  // and would not match.
  const std::string dotted = m.root() + "/./images/..";

  struct Case {
    const char* simhost;    // the child's ZOLVA_SIMHOST; nullptr: unset
    bool ours_selected;     // whether it is listed while this process selects m
    bool default_selected;  // whether it is listed while this process selects the default
  };
  // Matches whether or not the default folder exists: realpath drops the slash, and so does the
  // fallback for a path that cannot be resolved.
  const std::string default_spelled = std::string(simhost::kDefaultMachineRoot) + "/";
  const Case cases[] = {
      {m.root().c_str(), true, false},
      {trailing.c_str(), true, false},
      {dotted.c_str(), true, false},
      {link.c_str(), true, false},
      {other.root().c_str(), false, false},
      {nullptr, false, true},
      {"", false, true},
      {default_spelled.c_str(), false, true},
  };
  // Held by pointer because LinuxProcess cannot be copied or moved. children[i] belongs to
  // cases[i].
  std::vector<std::unique_ptr<LinuxProcess>> children;
  for (const Case& c : cases)
    children.push_back(std::make_unique<LinuxProcess>("/bin/sleep", c.simhost));

  // The same children serve both rounds. Their environments stay as they were at the start, so
  // only this process's own selection changes what is listed.
  for (bool default_selected : {false, true}) {
    ScopedEnv env("ZOLVA_SIMHOST", default_selected ? nullptr : m.root().c_str());
    const auto listed = process_snapshot();
    for (size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(std::string(c.simhost ? c.simhost : "(unset)") +
                   (default_selected ? ", default selected" : ", m selected"));
      const auto it = listed.find(children[i]->pid());
      // Unlisted is the right answer for some cases, so the entry is examined only after this
      // check and only when there is one.
      ASSERT_EQ(it != listed.end(), default_selected ? c.default_selected : c.ours_selected);
      if (it == listed.end()) continue;
      EXPECT_STREQ(it->second.szExeFile, "sleep.exe");
      EXPECT_EQ(it->second.th32ParentProcessID, DWORD(::getpid()));
      EXPECT_EQ(it->second.cntThreads, 1u);
      EXPECT_EQ(it->second.pcPriClassBase, 8);
    }
    // Listed in both rounds, though /proc still shows the environment it started with and not the
    // change made by ScopedEnv.
    const auto self = listed.find(DWORD(::getpid()));
    ASSERT_NE(self, listed.end());
    // The expected name comes from the kernel, which cuts it to 15 characters, so the test
    // binary's file name might not match.
    std::ifstream comm("/proc/self/comm");
    std::string name;
    std::getline(comm, name);
    EXPECT_EQ(self->second.szExeFile, name + ".exe");
  }
}

TEST(Toolhelp, LeavesEndedProcessesAndKernelThreadsOut) {
  simhost::TempMachine m;
  LinuxProcess ended("/bin/true", m.root().c_str());
  // Unreaped, it stays a zombie.
  const std::string stat_path = "/proc/" + std::to_string(ended.pid()) + "/stat";
  std::string stat;
  // Waits at most about 5 seconds (500 times 10 ms). The state letter follows the parenthesised
  // name, hence the search for ") Z".
  for (int i = 0; i < 500 && stat.find(") Z") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(stat_path);
    std::getline(in, stat);
  }
  ASSERT_NE(stat.find(") Z"), std::string::npos) << stat;
  // A live child of the same machine shows that the other is left out because it ended, not
  // because of its folder.
  LinuxProcess running("/bin/sleep", m.root().c_str());
  const auto listed = process_snapshot();
  EXPECT_EQ(listed.count(ended.pid()), 0u);
  EXPECT_EQ(listed.count(running.pid()), 1u);
  std::ifstream kthreadd("/proc/2/comm");  // absent in a PID namespace
  std::string name;
  // The name is checked too, since in a container pid 2 may be an ordinary process.
  if (std::getline(kthreadd, name) && name == "kthreadd") {
    EXPECT_EQ(listed.count(2), 0u);
  }
}

// A process whose environment this one may not read may serve this machine: it is listed.
TEST(Toolhelp, ListsProcessesWhoseEnvironmentCannotBeRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to read as another user";
  simhost::TempMachine m;
  simhost::TempMachine other({}, false);
  LinuxProcess elsewhere("/bin/sleep", other.root().c_str());
  const DWORD pid = elsewhere.pid();
  ASSERT_EQ(process_snapshot().count(pid), 0u);  // readable: another machine's
  // Giving up root cannot be undone, so it happens in a child process, and the lambda reports
  // failure by throwing.
  EXPECT_TRUE(simhost::run_in_child([&] {
    if (::setuid(65534) != 0) throw std::runtime_error("setuid");
    HANDLE h = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("no snapshot");
    PROCESSENTRY32 entry{};
    entry.dwSize = sizeof entry;
    bool found = false;
    for (BOOL ok = Process32First(h, &entry); ok; ok = Process32Next(h, &entry))
      found = found || entry.th32ProcessID == pid;
    CloseHandle(h);
    if (!found) throw std::runtime_error("not listed");
  }));
}

TEST(Toolhelp, Errors) {
  simhost::TempMachine m;
  for (DWORD flags : {DWORD(0), TH32CS_SNAPPROCESS | 0x4 /* TH32CS_SNAPTHREAD */, DWORD(0x8)}) {
    // Cleared so that an error left by the previous round cannot satisfy the check.
    SetLastError(0);
    EXPECT_EQ(CreateToolhelp32Snapshot(flags, 0), INVALID_HANDLE_VALUE) << flags;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << flags;
  }
  // TH32CS_INHERIT is the one flag allowed beside TH32CS_SNAPPROCESS.
  HANDLE h = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS | TH32CS_INHERIT, 0);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  PROCESSENTRY32 entry{};
  // One byte short is already refused, before the entry is written.
  entry.dwSize = sizeof entry - 1;
  EXPECT_FALSE(Process32First(h, &entry));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  entry.dwSize = sizeof entry;
  ASSERT_TRUE(Process32First(h, &entry));
  const DWORD first = entry.th32ProcessID;
  while (Process32Next(h, &entry)) {
  }
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  EXPECT_FALSE(Process32Next(h, &entry));  // stays at the end
  // Process32First goes back to index 0 of the list taken at creation, so the same process comes
  // first even if others have started or ended since.
  ASSERT_TRUE(Process32First(h, &entry));  // starts again
  EXPECT_EQ(entry.th32ProcessID, first);
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_FALSE(Process32First(h, &entry));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(CloseHandle(h));

  HANDLE read_end = nullptr, write_end = nullptr;
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 0));
  EXPECT_FALSE(Process32First(read_end, &entry));  // a handle, but no snapshot
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseHandle(read_end);
  CloseHandle(write_end);
}

}  // namespace
}  // namespace w32
