/*
 * Exercises both backends, mostly through the w32 calls, so that routing and UTF-16 conversion are
 * covered along with the backends themselves. The Linux status test binds a real datagram socket
 * and compares whole messages, while the recording test reads back what was stored. The installed
 * backend and NOTIFY_SOCKET are process-wide, so tests that go through the w32 calls first install
 * the backend they need.
 */
#include "simhost/scm/scm_backend.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "w32/w32.h"

namespace simhost {
namespace {

// An arbitrary non-null value is enough, because neither backend looks behind the handle.
w32::SERVICE_STATUS_HANDLE some_handle() {
  return reinterpret_cast<w32::SERVICE_STATUS_HANDLE>(1);
}

// A fake systemd notify socket in the abstract namespace.
class NotifySocket {
 public:
  NotifySocket() {
    // The process id keeps test processes running at the same time from binding the same name.
    name_ = "@zolva-scm-test-" + std::to_string(::getpid());
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name_.data(), name_.size());
    // Only the address gets the leading zero; name_ keeps its '@' for the environment variable,
    // where the sender expects it.
    addr.sun_path[0] = 0;
    // Must match the sender's length calculation, or the two sides would name different abstract
    // sockets.
    const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    ::setenv("NOTIFY_SOCKET", name_.c_str(), 1);
  }
  ~NotifySocket() {
    ::unsetenv("NOTIFY_SOCKET");
    ::close(fd_);
  }
  std::string receive() {
    char buffer[1024];
    // A local datagram is already queued when the send returns, so there is no need to wait. If
    // nothing was sent, the result is an empty string and the test fails instead of hanging.
    const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), MSG_DONTWAIT);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  }

 private:
  std::string name_;
  int fd_ = -1;
};

TEST(LinuxScm, EachStatusReportIsOneNotifyDatagram) {
  set_scm_backend(nullptr);
  NotifySocket socket;
  // The last two values are check point 1 and a wait hint of 120000 ms, expected below as
  // 120000000 microseconds.
  w32::SERVICE_STATUS status{
      w32::SERVICE_WIN32_OWN_PROCESS, w32::SERVICE_START_PENDING, 0x141, 0, 0, 1, 120000};
  EXPECT_EQ(w32::SetServiceStatus(some_handle(), &status), w32::TRUE);
  EXPECT_EQ(socket.receive(),
            "STATUS=start pending (check point 1)\nEXTEND_TIMEOUT_USEC=120000000\n");

  // With check point and hint at zero, both the bracketed text and the timeout line must vanish.
  status.dwCurrentState = w32::SERVICE_RUNNING;
  status.dwCheckPoint = 0;
  status.dwWaitHint = 0;
  EXPECT_EQ(w32::SetServiceStatus(some_handle(), &status), w32::TRUE);
  EXPECT_EQ(socket.receive(), "READY=1\nSTATUS=running\n");

  status.dwCurrentState = w32::SERVICE_STOP_PENDING;
  status.dwCheckPoint = 2;
  status.dwWaitHint = 60000;
  EXPECT_EQ(w32::SetServiceStatus(some_handle(), &status), w32::TRUE);
  EXPECT_EQ(socket.receive(),
            "STOPPING=1\nSTATUS=stop pending (check point 2)\nEXTEND_TIMEOUT_USEC=60000000\n");
}

TEST(LinuxScm, NoNotifySocketOrNoHandleFails) {
  set_scm_backend(nullptr);
  ::unsetenv("NOTIFY_SOCKET");
  w32::SERVICE_STATUS status{
      w32::SERVICE_WIN32_OWN_PROCESS, w32::SERVICE_RUNNING, 0x141, 0, 0, 0, 0};
  EXPECT_EQ(w32::SetServiceStatus(some_handle(), &status), w32::FALSE);
  EXPECT_EQ(w32::SetServiceStatus(nullptr, &status), w32::FALSE);
  EXPECT_EQ(w32::GetLastError(), w32::ERROR_INVALID_HANDLE);
}

// Calls the static message builder directly, so neither a socket nor an installed backend matters
// here.
TEST(LinuxScm, StoppedWithExitCode) {
  const w32::SERVICE_STATUS status{
      w32::SERVICE_WIN32_OWN_PROCESS, w32::SERVICE_STOPPED, 0, 1067, 0, 0, 0};
  EXPECT_EQ(LinuxScm::notify_message(status), "STATUS=stopped (exit code 1067)\n");
}

// Checks return values only; the text that reaches syslog is not read back.
TEST(LinuxScm, EventLogGoesToSyslog) {
  set_scm_backend(nullptr);
  w32::HANDLE source = w32::RegisterEventSourceW(nullptr, u"ZolvaServer");
  ASSERT_NE(source, nullptr);
  const w32::WCHAR* strings[] = {u"ZolvaServer", u"Test failed with 5"};
  EXPECT_EQ(w32::ReportEventW(source, w32::EVENTLOG_ERROR_TYPE, 0, 0xC0020001, nullptr, 2, 0,
                              strings, nullptr),
            w32::TRUE);
  EXPECT_EQ(w32::DeregisterEventSource(source), w32::TRUE);
  EXPECT_EQ(w32::RegisterEventSourceW(u"\\\\remote", u"ZolvaServer"), nullptr);
}

TEST(RecordingScm, RecordsCallsThroughTheW32Surface) {
  auto recording = std::make_shared<RecordingScm>();
  set_scm_backend(recording);
  w32::SERVICE_STATUS status{
      w32::SERVICE_WIN32_OWN_PROCESS, w32::SERVICE_RUNNING, 0x141, 0, 0, 0, 0};
  EXPECT_EQ(w32::SetServiceStatus(some_handle(), &status), w32::TRUE);
  // The non-ASCII characters test the conversion: U+00E9 becomes two UTF-8 bytes, and U+1F600, a
  // surrogate pair in UTF-16, becomes four.
  w32::HANDLE source = w32::RegisterEventSourceW(nullptr, u"ZolvaServer\u00e9");
  const w32::WCHAR* strings[] = {u"a", u"b\U0001F600"};
  EXPECT_EQ(
      w32::ReportEventW(source, w32::EVENTLOG_WARNING_TYPE, 3, 7, nullptr, 2, 0, strings, nullptr),
      w32::TRUE);
  EXPECT_EQ(recording->open_event_sources(), 1);
  EXPECT_EQ(w32::DeregisterEventSource(source), w32::TRUE);
  EXPECT_EQ(
      w32::ReportEventW(source, w32::EVENTLOG_ERROR_TYPE, 0, 0, nullptr, 0, 0, nullptr, nullptr),
      w32::FALSE);  // closed source

  ASSERT_EQ(recording->status_reports().size(), 1u);
  EXPECT_EQ(recording->status_reports()[0].status.dwCurrentState, w32::SERVICE_RUNNING);
  const auto events = recording->events();
  // The report on the closed source left no entry, so just the first one is counted.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].source, "ZolvaServer\xc3\xa9");
  EXPECT_EQ(events[0].type, w32::EVENTLOG_WARNING_TYPE);
  EXPECT_EQ(events[0].category, 3);
  EXPECT_EQ(events[0].event_id, 7u);
  EXPECT_EQ(events[0].strings, (std::vector<std::string>{"a", "b\xf0\x9f\x98\x80"}));
  // Puts the Linux backend back so that later tests do not report into this recorder.
  set_scm_backend(nullptr);
}

}  // namespace
}  // namespace simhost
