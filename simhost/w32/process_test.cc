/*
 * Runs the process calls, pipes, crt_system and Sleep, mostly against a temporary simulated
 * machine whose scripted commands decide what starts, what it prints, how long it takes and how it
 * exits. The pipe tests share one path: start() makes the pipe and the child and gives up its own
 * write end, then drain() reads until the pipe breaks. The TempMachine has to be set up before the
 * calls that depend on it, and its journal is read back to check what was recorded.
 */
#include "w32/process.h"

#include <gtest/gtest.h>

#include <chrono>

#include "simhost/machine/machine.h"
#include "simhost/machine/temp_machine.h"
#include "w32/w32.h"

namespace w32 {
namespace {

using nlohmann::json;

// The 150 ms delay leaves a window in which the child is still active, and the nonzero exit codes
// 3 and 9 cannot be mistaken for a default of 0.
simhost::InitOptions scripted() {
  simhost::InitOptions o;
  o.from = json{{"commands", json::array({
                                 {{"match", "report *"},
                                  {"stdout", "line one\nline two\n"},
                                  {"exit_code", 3},
                                  {"delay_ms", 150}},
                                 {{"match", "diskperf.exe -N*"}, {"exit_code", 0}},
                                 {{"match", "fail"}, {"exit_code", 9}},
                             })}};
  return o;
}

// The test that receives this closes read_end and, when started is true, both handles in pi;
// write_end is already closed by then.
struct Child {
  HANDLE read_end = nullptr, write_end = nullptr;
  PROCESS_INFORMATION pi{};
  BOOL started = FALSE;
  DWORD error = 0;
};

Child start(const char* command, bool inheritable = true, DWORD cb = sizeof(STARTUPINFOA)) {
  Child c;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, inheritable ? TRUE : FALSE};
  EXPECT_TRUE(CreatePipe(&c.read_end, &c.write_end, &sa, 0));
  STARTUPINFOA si{};
  si.cb = cb;
  si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.hStdOutput = c.write_end;
  // CreateProcessA takes a writable command line, so the literal is copied first.
  std::string line = command;
  c.started =
      CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &c.pi);
  // Read before CloseHandle, which may replace the last error.
  c.error = GetLastError();
  // While the parent still holds a writer the pipe cannot break, and drain() would block forever.
  CloseHandle(c.write_end);
  return c;
}

std::string drain(HANDLE h) {
  std::string out;
  // Smaller than the scripted output on purpose: 18 bytes need at least three reads.
  char buf[8];
  DWORD n = 0;
  while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
  EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
  return out;
}

TEST(Process, ScriptedChildWritesAfterItsDelayAndExits) {
  simhost::TempMachine m(scripted());
  auto t0 = std::chrono::steady_clock::now();
  Child c = start("report --all");
  ASSERT_TRUE(c.started);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(c.pi.hProcess, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(c.pi.hProcess, 10), WAIT_TIMEOUT);
  EXPECT_EQ(drain(c.read_end), "line one\nline two\n");  // read in 8-byte chunks
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(150));
  EXPECT_EQ(WaitForSingleObject(c.pi.hProcess, INFINITE), WAIT_OBJECT_0);
  ASSERT_TRUE(GetExitCodeProcess(c.pi.hProcess, &code));
  EXPECT_EQ(code, 3u);
  EXPECT_FALSE(GetExitCodeProcess(c.pi.hThread, &code));  // a thread is not a process
  for (HANDLE h : {c.pi.hProcess, c.pi.hThread, c.read_end}) EXPECT_TRUE(CloseHandle(h));
  auto lines = simhost::Machine::current()->journal().read_all();
  bool seen = false;
  // Each CreateProcessA entry overwrites the flag, so the last one decides.
  for (const auto& l : lines)
    if (l["call"] == "CreateProcessA")
      seen = l["args"]["command_line"] == "report --all" && l["result"]["exit_code"] == 3;
  EXPECT_TRUE(seen);
}

TEST(Process, RefusalsUseWindowsErrors) {
  simhost::TempMachine m(scripted());
  Child unknown = start("rm -rf /");
  EXPECT_FALSE(unknown.started);
  EXPECT_EQ(unknown.error, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(drain(unknown.read_end), "");  // no writer left: broken pipe at once
  CloseHandle(unknown.read_end);

  Child bad_size = start("report x", true, 100);
  EXPECT_FALSE(bad_size.started);
  EXPECT_EQ(bad_size.error, ERROR_INVALID_PARAMETER);
  CloseHandle(bad_size.read_end);
  EXPECT_EQ(simhost::Machine::current()->journal().read_all().back()["violation"],
            "STARTUPINFOA.cb is not 104");

  HANDLE r, w;
  // 16 bytes is less than the 24 of a 64-bit SECURITY_ATTRIBUTES, so the length check refuses it.
  SECURITY_ATTRIBUTES short_sa{16, nullptr, TRUE};
  EXPECT_FALSE(CreatePipe(&r, &w, &short_sa, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Process, OutputNeedsAnInheritableHandle) {
  simhost::TempMachine m(scripted());
  Child c = start("report x", false);
  ASSERT_TRUE(c.started);
  // The child starts normally, but its output is lost because it could not inherit the write end.
  EXPECT_EQ(drain(c.read_end), "");
  for (HANDLE h : {c.pi.hProcess, c.pi.hThread, c.read_end}) CloseHandle(h);
}

TEST(Process, CrtSystemNeverReachesAShell) {
  simhost::TempMachine m(scripted());
  // As in standard C, a null command only asks whether a command processor exists; nonzero means
  // yes.
  EXPECT_NE(crt_system(nullptr), 0);
  // The redirection is plain text covered by the pattern's trailing *.
  EXPECT_EQ(crt_system("diskperf.exe -N >nul 2>&1"), 0);
  EXPECT_EQ(crt_system("fail"), 9);
  // A command that matches no script entry yields 1 and is still journaled.
  EXPECT_EQ(crt_system("touch /tmp/owned"), 1);
  auto lines = simhost::Machine::current()->journal().read_all();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.back()["args"]["command"], "touch /tmp/owned");
  EXPECT_EQ(lines.back()["result"]["matched"], false);
}

TEST(Process, SleepIsRealTime) {
  auto t0 = std::chrono::steady_clock::now();
  Sleep(30);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(30));
}

}  // namespace
}  // namespace w32
