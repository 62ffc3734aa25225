/*
 * Runs the service control in a temporary root against a backend that records each status report.
 * In the full runs the dispatcher calls ServiceMain, which runs a scripted body; the script sends
 * signals or posts controls, the control handler answers them, and the reports are compared once
 * the dispatcher has returned. Other tests call the entry points directly. The host state, the
 * stop flag, the installed body and the backend are process-wide, so the fixture resets them
 * around each test.
 */
#include "zolvaserver/host/service_control.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "scm/dispatcher.h"
#include "simhost/machine/machine.h"
#include "simhost/machine/notify_bus.h"
#include "simhost/machine/temp_machine.h"
#include "simhost/scm/scm_backend.h"
#include "zolvaserver/host/device_events.h"
#include "zolvaserver/host/host_state.h"
#include "zolvaserver/host/testing/host_test_support.h"

namespace zolva {
namespace {

// Runs during static initialisation, ahead of every test, because a new thread inherits its
// creator's signal mask. A SIGTERM sent to the process while some thread leaves it unblocked could
// end the test program.
const bool signals_blocked = [] {
  simhost::block_control_signals();
  return true;
}();

using Report = w32::SERVICE_STATUS;

// A unit folder in a temporary ZOLVA_ROOT, and a recording backend.
class ServiceControl : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(signals_blocked);
    // The process id keeps test programs that run at the same time out of each other's folders.
    root_ =
        std::filesystem::temp_directory_path() / ("zolva-host-test-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root_);
    ::setenv("ZOLVA_ROOT", root_.c_str(), 1);
    reset_host_state_for_tests();
    reset_service_control_for_tests();
    // RunServiceDispatcher returns this process-wide value, so the 6 of one test must not reach
    // the next.
    simhost::reset_last_stopped_for_tests();
    simhost::set_scm_backend(recording_);
  }
  void TearDown() override {
    // The bodies are locals of the tests and are already destroyed here, so the stored pointer
    // must be cleared.
    set_service_body(nullptr);
    simhost::set_scm_backend(nullptr);
    reset_host_state_for_tests();
    reset_service_control_for_tests();
    ::unsetenv("ZOLVA_ROOT");
    std::filesystem::remove_all(root_);
  }
  std::vector<Report> reports() {
    std::vector<Report> out;
    for (const auto& r : recording_->status_reports()) out.push_back(r.status);
    return out;
  }
  // Waits (bounded) until `n` status reports have been made.
  bool wait_reports(size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (recording_->status_reports().size() < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  static void expect_report(const Report& r, w32::DWORD state, w32::DWORD checkpoint,
                            w32::DWORD wait_hint, w32::DWORD exit_code = 0) {
    EXPECT_EQ(r.dwServiceType, w32::SERVICE_WIN32_OWN_PROCESS);
    EXPECT_EQ(r.dwCurrentState, state);
    EXPECT_EQ(r.dwCheckPoint, checkpoint);
    EXPECT_EQ(r.dwWaitHint, wait_hint);
    EXPECT_EQ(r.dwWin32ExitCode, exit_code);
    // Every state but STOPPED is expected with the same set of accepted controls; a stopped
    // service accepts none.
    EXPECT_EQ(r.dwControlsAccepted, state == w32::SERVICE_STOPPED ? 0u : 0x141u);
  }

  std::filesystem::path root_;
  std::shared_ptr<simhost::RecordingScm> recording_ = std::make_shared<simhost::RecordingScm>();
  LogCapture log_;
};

// Stands for RunServer: reports RUNNING, runs the scripted controls, waits for the API
// server's shutdown and reports STOPPED with `exit_code`.
class ScriptedBody : public FakeBody {
 public:
  // Has to bring about a stop, because run() next expects one shutdown of the API server.
  std::function<void()> script;
  w32::DWORD exit_code = 0;
  int32_t run() override {
    SetServiceState(w32::SERVICE_RUNNING, 0, 0);
    script();
    EXPECT_TRUE(wait_shutdowns(1));
    // A second stop while the first is taking the server down is ignored.
    simhost::post_service_control(w32::SERVICE_CONTROL_STOP, 0, {});
    // Gives the second stop time to be handled before STOPPED is reported. Were it not ignored, it
    // would show up as an extra report or shutdown in the counts.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    SetServiceState(w32::SERVICE_STOPPED, exit_code, 0);
    return 0;
  }
};

// Takes one run through a refused stop, an interrogation and an accepted stop. The refusal must
// leave no report, so the third report is the answer to the interrogation and the fourth is the
// first STOP_PENDING.
TEST_F(ServiceControl, StopRefusedThenInterrogatedThenAcceptedAndExitCodeReturned) {
  simhost::TempMachine machine;
  // The simulated kernel driver's control device, as the start-up opens it.
  const w32::HANDLE kernel_handle =
      w32::CreateFileA("\\\\.\\ZolvaCtl", w32::GENERIC_READ | w32::GENERIC_WRITE,
                       w32::FILE_SHARE_READ | w32::FILE_SHARE_WRITE, nullptr, w32::OPEN_EXISTING,
                       w32::FILE_FLAG_OVERLAPPED, nullptr);
  ASSERT_NE(kernel_handle, w32::INVALID_HANDLE_VALUE);
  // Closes the handle on every way out, a failed ASSERT included. It is declared after the machine
  // and so is destroyed before it.
  struct Closer {
    w32::HANDLE h;
    ~Closer() { w32::CloseHandle(h); }
  } closer{kernel_handle};
  ScriptedBody body;
  body.exit_code = 6;
  body.script = [&] {
    // A failed ASSERT leaves only this lambda, not the test: run() still goes on to wait for a
    // shutdown.
    ASSERT_TRUE(RegisterDeviceEvents(kernel_handle));
    // Four bytes of event code, low byte first, then the name: "nqn.z" takes 5 bytes and the zero
    // fill supplies its terminator, 10 bytes in all. It is expected back as "pd_error 1 nqn.z".
    std::vector<uint8_t> data(4 + 6, 0);
    data[0] = 1;
    std::memcpy(data.data() + 4, "nqn.z", 5);
    simhost::post_custom_event(*simhost::Machine::current(), "\\\\.\\ZolvaCtl",
                               "{9d2104ef-8e64-4b61-b1be-8a0a7ed85239}", data);
    // The event must be handled before any stop is accepted, since an accepted stop drops the
    // device work still queued.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (body.recorded().empty() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    body.busy = true;
    ::kill(::getpid(), SIGTERM);  // refused: nothing reported
    while (body.checks < 1) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ::kill(::getpid(), SIGUSR1);  // still RUNNING, check point 0, wait hint 0
    // START_PENDING and RUNNING are the first two reports. Waiting for the third makes sure the
    // interrogation is answered before the next stop can change the state.
    ASSERT_TRUE(wait_reports(3));
    body.busy = false;
    // Gets through only because the refused stop cleared the stop flag again.
    simhost::post_service_control(w32::SERVICE_CONTROL_STOP, 0, {});
  };
  set_service_body(&body);
  EXPECT_EQ(RunServiceDispatcher(), 6);

  const auto r = reports();
  ASSERT_EQ(r.size(), 5u);
  expect_report(r[0], w32::SERVICE_START_PENDING, 1, 120000);
  expect_report(r[1], w32::SERVICE_RUNNING, 0, 0);
  expect_report(r[2], w32::SERVICE_RUNNING, 0, 0);
  // The check point goes on from the 1 of START_PENDING; the RUNNING reports in between show 0 but
  // do not restart the count.
  expect_report(r[3], w32::SERVICE_STOP_PENDING, 2, 120000);
  expect_report(r[4], w32::SERVICE_STOPPED, 0, 0, 6);
  EXPECT_EQ(body.shutdowns, 1);
  EXPECT_EQ(body.recorded(), (std::vector<std::string>{"pd_error 1 nqn.z"}));
  EXPECT_FALSE(disk_notification_registered());  // dropped by the stop path
  EXPECT_FALSE(driver_notification_registered());
  const std::string text = log_.text();
  // The service is not installed in this root, so opening it fails with 1060; the start goes on
  // without the timeout.
  EXPECT_NE(text.find("error ChangeServiceConfig2 failed, LastError=1060\n"), std::string::npos);
  EXPECT_NE(text.find("debug Service control: 1\n"), std::string::npos);
  EXPECT_NE(text.find("debug Service control: 4\n"), std::string::npos);
  EXPECT_NE(text.find("debug Service control: 11\n"), std::string::npos);
}

TEST_F(ServiceControl, PreshutdownReportsProgressThenStops) {
  ASSERT_TRUE(InstallService());  // the pre-shutdown timeout is then set without error
  // At the default of one second a step, the 20 steps would take 20 seconds.
  set_preshutdown_step(std::chrono::milliseconds(1));
  ScriptedBody body;
  body.script = [] { ::kill(::getpid(), SIGPWR); };
  set_service_body(&body);
  EXPECT_EQ(RunServiceDispatcher(), 0);

  const auto r = reports();
  // Two reports of the start, one progress report at once plus one after each of the 20 steps,
  // then STOP_PENDING and STOPPED: 25 in all.
  ASSERT_EQ(r.size(), 2u + 21u + 2u);
  expect_report(r[0], w32::SERVICE_START_PENDING, 1, 120000);
  expect_report(r[1], w32::SERVICE_RUNNING, 0, 0);
  for (int i = 0; i < 21; ++i) expect_report(r[2 + i], w32::SERVICE_STOP_PENDING, 2 + i, 60000);
  // The stop path continues the count after the progress reports, which end at check point 22, and
  // changes the wait hint from 60000 to 120000.
  expect_report(r[23], w32::SERVICE_STOP_PENDING, 23, 120000);
  expect_report(r[24], w32::SERVICE_STOPPED, 0, 0);
  EXPECT_EQ(log_.text().find("ChangeServiceConfig2 failed"), std::string::npos);
  EXPECT_EQ(body.shutdowns, 1);
}

// A pre-shutdown that comes after a stop began adds nothing: no progress reports (they would
// follow STOPPED) and no second stop.
TEST_F(ServiceControl, PreshutdownAfterAStopBeganIsIgnored) {
  set_preshutdown_step(std::chrono::milliseconds(1));
  ScriptedBody body;
  body.script = [] {
    ::kill(::getpid(), SIGTERM);
    // Lets the stop set its flag first; a pre-shutdown handled before that would start its own
    // progress reports.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::kill(::getpid(), SIGPWR);
  };
  set_service_body(&body);
  EXPECT_EQ(RunServiceDispatcher(), 0);

  const auto r = reports();
  ASSERT_EQ(r.size(), 4u);
  expect_report(r[0], w32::SERVICE_START_PENDING, 1, 120000);
  expect_report(r[1], w32::SERVICE_RUNNING, 0, 0);
  expect_report(r[2], w32::SERVICE_STOP_PENDING, 2, 120000);
  expect_report(r[3], w32::SERVICE_STOPPED, 0, 0);
  // Proves that the pre-shutdown reached the handler, so the four reports are not just the result
  // of a lost signal.
  EXPECT_NE(log_.text().find("debug Service control: 15\n"), std::string::npos);
  EXPECT_EQ(body.shutdowns, 1);
}

TEST_F(ServiceControl, DispatcherFailureIsLoggedAndReported) {
  recording_->set_dispatcher_connects(false);
  // A failed hand-over also returns 0, so the failure can be seen only in the log and the event
  // entry.
  EXPECT_EQ(RunServiceDispatcher(), 0);
  EXPECT_NE(log_.text().find("error StartServiceCtrlDispatcher failed: 1063\n"), std::string::npos);
  const auto events = recording_->events();
  ASSERT_EQ(events.size(), 1u);
  // ReportServiceEvent is passed the function name alone, so the 1063 must still be obtainable
  // after the log line.
  EXPECT_EQ(events[0].strings, (std::vector<std::string>{
                                   "ZolvaServer", "StartServiceCtrlDispatcher failed with 1063"}));
  EXPECT_TRUE(recording_->status_reports().empty());
}

TEST_F(ServiceControl, ServiceMainOutsideADispatcherCannotRegister) {
  // Called directly, it gets no status handle and returns before the first report and before it
  // looks for a body.
  ServiceMain(0, nullptr);
  EXPECT_NE(log_.text().find("error RegisterServiceCtrlHandlerEx failed: 1083\n"),
            std::string::npos);
  ASSERT_EQ(recording_->events().size(), 1u);
  EXPECT_TRUE(recording_->status_reports().empty());
}

TEST_F(ServiceControl, InstallAndUninstall) {
  ASSERT_TRUE(InstallService());
  const std::string unit = root_.string() + "/etc/systemd/system/ZolvaServer.service";
  std::ifstream in(unit);
  std::stringstream text;
  text << in.rdbuf();
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  // The quotes come from the command that InstallService builds; they keep a program path with
  // spaces in one piece.
  EXPECT_NE(text.str().find("ExecStart=\"" + exe + "\"\n"), std::string::npos);
  EXPECT_NE(text.str().find("Type=notify\n"), std::string::npos);
  EXPECT_NE(log_.text().find("info Service installed successfully\n"), std::string::npos);

  // The service already exists, so creating it again fails with 1073.
  EXPECT_FALSE(InstallService());
  EXPECT_NE(log_.text().find("error CreateService failed: 1073\n"), std::string::npos);

  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(UninstallService());
  // The first removal took the service away, so this one stops at opening it. Both outcomes go to
  // standard output, not the log, hence the capture.
  EXPECT_FALSE(UninstallService());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Service deleted successfully\nOpenService failed (1060)\n");
  EXPECT_FALSE(std::filesystem::exists(unit));
}

TEST_F(ServiceControl, ConsoleCtrlRunsTheStopPathWithItsCheck) {
  console_mode = true;
  // No start-up runs here, so the state is set by hand; a refused stop must leave it as it is.
  service_state = w32::SERVICE_RUNNING;
  FakeBody body;
  set_service_body(&body);
  body.busy = true;
  EXPECT_EQ(ConsoleCtrlHandler(w32::CTRL_C_EVENT), w32::TRUE);
  EXPECT_NE(log_.text().find("warning prepare shutdown failed\n"), std::string::npos);
  EXPECT_EQ(body.shutdowns, 0);
  EXPECT_EQ(service_state.load(), w32::SERVICE_RUNNING);
  EXPECT_EQ(ConsoleCtrlHandler(w32::CTRL_BREAK_EVENT), w32::TRUE);
  // Still the one check made for Ctrl-C: Ctrl-Break returns before the stop path.
  EXPECT_EQ(body.checks, 1);
  body.busy = false;
  EXPECT_EQ(ConsoleCtrlHandler(w32::CTRL_CLOSE_EVENT), w32::TRUE);  // console closed
  EXPECT_EQ(body.shutdowns, 1);
  EXPECT_EQ(service_state.load(), w32::SERVICE_STOP_PENDING);
  // An accepted stop leaves its flag set, so this call returns before another check or shutdown.
  EXPECT_EQ(ConsoleCtrlHandler(w32::CTRL_C_EVENT), w32::TRUE);  // second stop: ignored
  EXPECT_EQ(body.shutdowns, 1);
  EXPECT_TRUE(recording_->status_reports().empty());  // never any report in console mode
}

TEST_F(ServiceControl, StopWithoutBodyStillReportsAndDropsNotifications) {
  // A made-up non-null handle takes the place of a registered one, as no dispatcher runs in this
  // test.
  status_handle = reinterpret_cast<w32::SERVICE_STATUS_HANDLE>(1);
  service_state = w32::SERVICE_START_PENDING;
  // Without a body there is no check that could refuse, and nothing follows with STOPPED, which is
  // the body's report to make.
  StopService();
  ASSERT_EQ(reports().size(), 1u);
  EXPECT_EQ(reports()[0].dwCurrentState, w32::SERVICE_STOP_PENDING);
  EXPECT_EQ(service_state.load(), w32::SERVICE_STOP_PENDING);
}

}  // namespace
}  // namespace zolva
