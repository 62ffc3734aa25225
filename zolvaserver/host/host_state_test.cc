/*
 * Checks the host state against a recording service-manager backend, which keeps status reports
 * and event-log entries in memory for the tests to compare. The values under test are
 * process-wide, so the fixture resets them before and after each of its tests. The later tests
 * cover the instance lock, the process cleaner and the form of the build version, which need no
 * recorded reports.
 */
#include "zolvaserver/host/host_state.h"

#include <gtest/gtest.h>

#include <regex>

#include "simhost/scm/scm_backend.h"
#include "w32/w32.h"
#include "zolvaserver/base/build_version.h"

namespace zolva {
namespace {

class HostStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_host_state_for_tests();
    scm_ = std::make_shared<simhost::RecordingScm>();
    simhost::set_scm_backend(scm_);
  }
  void TearDown() override {
    simhost::set_scm_backend(nullptr);
    reset_host_state_for_tests();
  }
  // A non-null marker: SetServiceState only compares the handle with null and passes it on, so no
  // real registration is needed.
  static w32::SERVICE_STATUS_HANDLE fake_handle() {
    return reinterpret_cast<w32::SERVICE_STATUS_HANDLE>(0x1234);
  }
  std::shared_ptr<simhost::RecordingScm> scm_;
};

TEST_F(HostStateTest, InitialValues) {
  EXPECT_EQ(api_port.load(), 50056);
  EXPECT_EQ(service_state.load(), w32::SERVICE_STOPPED);
  EXPECT_EQ(process_cleaner.load(), nullptr);
  EXPECT_EQ(next_checkpoint(), 1u);
  EXPECT_EQ(service_status_snapshot().dwServiceType, w32::SERVICE_WIN32_OWN_PROCESS);
}

TEST_F(HostStateTest, ReportsFollowTheStateTable) {
  status_handle = fake_handle();
  init_service_status();
  SetServiceState(w32::SERVICE_START_PENDING, 0, 120000);
  // The hint of 5000 is expected to come out as 0, because RUNNING drops whatever the caller
  // gives.
  SetServiceState(w32::SERVICE_RUNNING, 0, 5000);
  SetServiceState(w32::SERVICE_STOP_PENDING, 0, 60000);
  // Has no case of its own in the switch, so it covers the default branch: a check point is taken,
  // but no controls are accepted.
  SetServiceState(w32::SERVICE_PAUSE_PENDING, 0, 1);
  // Unlike RUNNING, STOPPED keeps its wait hint, so 777 must reach the report along with exit code
  // 1067.
  SetServiceState(w32::SERVICE_STOPPED, 1067, 777);
  SetServiceState(w32::SERVICE_START_PENDING, 0, 120000);  // the counter is never reset

  struct Expected {
    w32::DWORD state, checkpoint, controls, wait_hint, exit_code;
  };
  const std::vector<Expected> expected = {
      {w32::SERVICE_START_PENDING, 1, 0x141, 120000, 0},
      {w32::SERVICE_RUNNING, 0, 0x141, 0, 0},
      {w32::SERVICE_STOP_PENDING, 2, 0x141, 60000, 0},
      {w32::SERVICE_PAUSE_PENDING, 3, 0, 1, 0},
      {w32::SERVICE_STOPPED, 0, 0, 777, 1067},
      {w32::SERVICE_START_PENDING, 4, 0x141, 120000, 0},
  };
  const auto reports = scm_->status_reports();
  // Must be an ASSERT: the loop below indexes expected by the number of reports, and extra reports
  // would read past its end.
  ASSERT_EQ(reports.size(), expected.size());
  for (size_t i = 0; i < reports.size(); ++i) {
    const w32::SERVICE_STATUS& s = reports[i].status;
    EXPECT_EQ(reports[i].handle, fake_handle());
    EXPECT_EQ(s.dwServiceType, w32::SERVICE_WIN32_OWN_PROCESS) << i;
    EXPECT_EQ(s.dwCurrentState, expected[i].state) << i;
    EXPECT_EQ(s.dwCheckPoint, expected[i].checkpoint) << i;
    EXPECT_EQ(s.dwControlsAccepted, expected[i].controls) << i;
    EXPECT_EQ(s.dwWaitHint, expected[i].wait_hint) << i;
    EXPECT_EQ(s.dwWin32ExitCode, expected[i].exit_code) << i;
    EXPECT_EQ(s.dwServiceSpecificExitCode, 0u) << i;
  }
  EXPECT_EQ(service_state.load(), w32::SERVICE_START_PENDING);
}

TEST_F(HostStateTest, ConsoleModeAndMissingHandleSendNothing) {
  // Console mode is still off here, so the null handle alone holds the report back; the calls
  // after it have a handle and test console mode alone.
  SetServiceState(w32::SERVICE_START_PENDING, 0, 120000);  // no handle yet
  EXPECT_EQ(service_state.load(), w32::SERVICE_START_PENDING);
  status_handle = fake_handle();
  console_mode = true;
  SetServiceState(w32::SERVICE_RUNNING, 0, 0);
  SetServiceState(w32::SERVICE_STOP_PENDING, 0, 120000);
  EXPECT_EQ(service_state.load(), w32::SERVICE_STOP_PENDING);
  EXPECT_TRUE(scm_->status_reports().empty());
  EXPECT_EQ(next_checkpoint(), 1u);  // no report took a check point
}

TEST_F(HostStateTest, ReportServiceEventWritesOneErrorEntry) {
  // Set directly before the call, as ReportServiceEvent reads the thread's last error and any call
  // in between could replace it.
  w32::SetLastError(1063);
  ReportServiceEvent(u"RegisterServiceCtrlHandlerEx");
  const auto events = scm_->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].source, "ZolvaServer");
  EXPECT_EQ(events[0].type, w32::EVENTLOG_ERROR_TYPE);
  EXPECT_EQ(events[0].category, 0);
  EXPECT_EQ(events[0].event_id, 0xC0020001u);
  EXPECT_EQ(
      events[0].strings,
      (std::vector<std::string>{"ZolvaServer", "RegisterServiceCtrlHandlerEx failed with 1063"}));
  EXPECT_EQ(scm_->open_event_sources(), 0);  // deregistered again
}

TEST_F(HostStateTest, ReportServiceEventCutsLongTextsTo79Characters) {
  w32::SetLastError(5);
  // 100 characters plus the 14 of " failed with 5" make 114; the cut to 79 falls inside the name,
  // so nothing of the suffix is left.
  const std::u16string name(100, u'x');
  ReportServiceEvent(name.c_str());
  const auto events = scm_->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].strings.at(1), std::string(79, 'x'));
}

TEST_F(HostStateTest, ReportServiceEventSkippedWithoutEventSource) {
  scm_->fail_event_source(true);
  ReportServiceEvent(u"StartServiceCtrlDispatcher");
  EXPECT_TRUE(scm_->events().empty());
}

TEST_F(HostStateTest, SingleInstanceLockFallsBackUntilTheEntrySetsOne) {
  std::recursive_mutex& fallback = single_instance_lock();
  std::recursive_mutex mine;
  instance_lock = &mine;
  EXPECT_EQ(&single_instance_lock(), &mine);
  // Besides testing the way back to the fallback, this keeps the global from pointing at the local
  // mutex after the test returns. The fallback must be the same object as before, or two callers
  // could hold different locks.
  instance_lock = nullptr;
  EXPECT_EQ(&single_instance_lock(), &fallback);
}

TEST_F(HostStateTest, ProcessCleanerRegistration) {
  // With no cleaner registered the action is turned down, and the caller learns it from the false
  // result.
  EXPECT_FALSE(add_to_process_cleaner([] {}));
  int ran = 0;
  {
    ShutdownCleaner cleaner;
    process_cleaner = &cleaner;
    EXPECT_TRUE(add_to_process_cleaner([&] { ++ran; }));
    // Cleared while cleaner still exists, so the global never points at a destroyed object. The
    // action already added still runs when the block ends, which is why ran is declared outside
    // it.
    process_cleaner = nullptr;
  }
  EXPECT_EQ(ran, 1);
}

TEST(BuildVersion, HasTheReleaseCommitsCommitBuildForm) {
  // regex_match needs the whole string to fit, so text before or after the version fails too. A
  // value such as 1.2.3-45.gab12.007 passes; with only two digits at the end it would not.
  EXPECT_TRUE(
      std::regex_match(build_version, std::regex(R"(\d+\.\d+\.\d+-\d+\.g[0-9a-f]+\.\d{3})")))
      << build_version;
}

}  // namespace
}  // namespace zolva
