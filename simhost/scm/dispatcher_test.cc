/*
 * Runs the service dispatcher and the console handlers inside the test process and checks which
 * controls reach them, on which thread and in what order. StartServiceCtrlDispatcherW turns the
 * test thread into the control thread, while the service main function runs on a second thread and
 * signals its own process with kill(). Results are read after that call returns, when the service
 * thread has been joined. The control signals must be blocked before other threads start, because
 * a thread that left them unblocked could take one with its default action.
 */
#include "scm/dispatcher.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "simhost/scm/scm_backend.h"
#include "w32/w32.h"

namespace simhost {
namespace {

// Blocked before main, so no thread of this test binary ever takes a control signal.
const bool signals_blocked = [] {
  block_control_signals();
  return true;
}();

TEST(SignalMapping, Table) {
  ASSERT_TRUE(signals_blocked);
  EXPECT_EQ(control_for_signal(SIGTERM, false), w32::SERVICE_CONTROL_STOP);
  EXPECT_EQ(control_for_signal(SIGTERM, true), w32::SERVICE_CONTROL_PRESHUTDOWN);
  EXPECT_EQ(control_for_signal(SIGPWR, false), w32::SERVICE_CONTROL_PRESHUTDOWN);
  EXPECT_EQ(control_for_signal(SIGUSR1, false), w32::SERVICE_CONTROL_INTERROGATE);
  EXPECT_EQ(control_for_signal(SIGINT, false), w32::SERVICE_CONTROL_STOP);
  // 0 means the signal has no service control; serve_controls then skips the handler.
  EXPECT_EQ(control_for_signal(SIGHUP, false), 0u);
  // The Win32 numbers are CTRL_C_EVENT 0, CTRL_CLOSE_EVENT 2 and CTRL_SHUTDOWN_EVENT 6. Since 0 is
  // a real event, -1 stands for no event.
  EXPECT_EQ(console_event_for_signal(SIGINT), 0);
  EXPECT_EQ(console_event_for_signal(SIGHUP), 2);
  EXPECT_EQ(console_event_for_signal(SIGTERM), 6);
  EXPECT_EQ(console_event_for_signal(SIGUSR1), -1);
}

TEST(Dispatcher, FailsWith1063WithoutNotifySocket) {
  set_scm_backend(nullptr);
  ::unsetenv("NOTIFY_SOCKET");
  w32::WCHAR name[] = u"ZolvaServer";
  w32::SERVICE_TABLE_ENTRYW table[] = {{name, [](w32::DWORD, w32::LPWSTR*) {}}, {nullptr, nullptr}};
  EXPECT_EQ(w32::StartServiceCtrlDispatcherW(table), w32::FALSE);
  EXPECT_EQ(w32::GetLastError(), w32::ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  // The failed connect returned before the dispatcher was marked as running, so there is nothing
  // to register a handler with.
  EXPECT_EQ(w32::RegisterServiceCtrlHandlerExW(
                name, [](w32::DWORD, w32::DWORD, void*, void*) { return w32::DWORD{0}; }, nullptr),
            nullptr);
  EXPECT_EQ(w32::GetLastError(), w32::ERROR_SERVICE_NOT_IN_EXE);
}

// What the test service saw, written by the control thread and the service thread.
struct Seen {
  std::mutex mutex;
  std::vector<w32::DWORD> controls;
  std::vector<std::vector<uint8_t>> data;
  // Atomic because ServiceMain polls it without taking the mutex.
  std::atomic<bool> stop{false};
  std::thread::id control_thread;
  std::thread::id service_thread;
};
// Set before the dispatcher starts and cleared after it returns, so both threads see a valid
// pointer for as long as they run.
Seen* seen = nullptr;

// Runs on the thread that called StartServiceCtrlDispatcherW, for signals and posted controls
// alike. The context must be the pointer given at registration.
w32::DWORD Handler(w32::DWORD control, w32::DWORD event_type, void* data, void* context) {
  EXPECT_EQ(context, seen);
  std::lock_guard<std::mutex> lock(seen->mutex);
  seen->control_thread = std::this_thread::get_id();
  seen->controls.push_back(control);
  if (control == w32::SERVICE_CONTROL_DEVICEEVENT) {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    // In this test event_type doubles as the byte count: the event is posted as type 3 with the
    // three bytes 1, 2, 3. The bytes are copied because the dispatcher's buffer lives only until
    // the handler returns.
    seen->data.push_back({bytes, bytes + event_type});
  }
  if (control == w32::SERVICE_CONTROL_STOP) seen->stop = true;
  return 0;
}

void ServiceMain(w32::DWORD argc, w32::LPWSTR* argv) {
  EXPECT_EQ(argc, 1u);
  EXPECT_EQ(std::u16string(argv[0]), u"ZolvaServer");
  seen->service_thread = std::this_thread::get_id();
  // A name other than the one in the service table is refused and leaves no handler installed, so
  // the registration below starts from a clean state.
  EXPECT_EQ(w32::RegisterServiceCtrlHandlerExW(u"Other", Handler, seen), nullptr);
  EXPECT_EQ(w32::GetLastError(), w32::ERROR_SERVICE_DOES_NOT_EXIST);
  w32::SERVICE_STATUS_HANDLE handle =
      w32::RegisterServiceCtrlHandlerExW(u"ZolvaServer", Handler, seen);
  ASSERT_NE(handle, nullptr);
  w32::SERVICE_STATUS status{
      w32::SERVICE_WIN32_OWN_PROCESS, w32::SERVICE_RUNNING, 0x141, 0, 0, 0, 0};
  w32::SetServiceStatus(handle, &status);
  // Controls arrive as signals and as posted device events.
  ::kill(::getpid(), SIGUSR1);
  ::kill(::getpid(), SIGPWR);
  // Goes through the dispatcher's queue and not through signalfd, so its order relative to the two
  // signals above is not fixed.
  EXPECT_TRUE(post_service_control(w32::SERVICE_CONTROL_DEVICEEVENT, 3, {1, 2, 3}));
  // The stop goes last: only once the three controls above have been handled.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto handled = [] {
    std::lock_guard<std::mutex> lock(seen->mutex);
    return seen->controls.size();
  };
  // The deadline keeps a lost control from hanging the test; the checks after the dispatcher
  // returns then report what is missing.
  while (handled() < 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ::kill(::getpid(), SIGTERM);
  while (!seen->stop && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // 55 is the Win32 exit code, which note_status_report keeps because the state is
  // SERVICE_STOPPED.
  status = {w32::SERVICE_WIN32_OWN_PROCESS, w32::SERVICE_STOPPED, 0, 55, 0, 0, 0};
  w32::SetServiceStatus(handle, &status);
}

TEST(Dispatcher, ServesSignalsAndPostedControlsOnTheCallingThread) {
  auto recording = std::make_shared<RecordingScm>();
  set_scm_backend(recording);
  // Clears an exit code left by an earlier test, so the 55 checked below can only come from this
  // run.
  reset_last_stopped_for_tests();
  Seen state;
  seen = &state;
  w32::WCHAR name[] = u"ZolvaServer";
  w32::SERVICE_TABLE_ENTRYW table[] = {{name, ServiceMain}, {nullptr, nullptr}};
  // Blocks until ServiceMain has returned and the queue is empty.
  EXPECT_EQ(w32::StartServiceCtrlDispatcherW(table), w32::TRUE);
  seen = nullptr;

  EXPECT_EQ(state.control_thread, std::this_thread::get_id());
  EXPECT_NE(state.service_thread, std::this_thread::get_id());
  // Signals and posted controls may interleave; each arrives once.
  std::vector<w32::DWORD> sorted = state.controls;
  // Sorting removes the unspecified order of the first three. By value the controls are STOP 1,
  // INTERROGATE 4, DEVICEEVENT 11 and PRESHUTDOWN 15, which is the order expected here.
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<w32::DWORD>{
                        w32::SERVICE_CONTROL_STOP, w32::SERVICE_CONTROL_INTERROGATE,
                        w32::SERVICE_CONTROL_DEVICEEVENT, w32::SERVICE_CONTROL_PRESHUTDOWN}));
  // The order of the stop is fixed, because ServiceMain sends SIGTERM only after three controls
  // were handled or the deadline passed.
  EXPECT_EQ(state.controls.back(), w32::SERVICE_CONTROL_STOP);
  ASSERT_EQ(state.data.size(), 1u);
  EXPECT_EQ(state.data[0], (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(last_stopped_exit_code(), 55u);
  // One report for SERVICE_RUNNING and one for SERVICE_STOPPED.
  EXPECT_EQ(recording->status_reports().size(), 2u);
  EXPECT_FALSE(post_service_control(w32::SERVICE_CONTROL_STOP, 0, {}));  // dispatcher gone
  set_scm_backend(nullptr);
}

TEST(Dispatcher, StopWhileSystemStoppingIsPreshutdown) {
  auto recording = std::make_shared<RecordingScm>();
  // With this set, control_for_signal turns SIGTERM into a preshutdown instead of a stop.
  recording->set_system_stopping(true);
  set_scm_backend(recording);
  // Static because a lambda that converts to a plain function pointer cannot capture locals;
  // cleared so that a repeated run starts empty.
  static std::vector<w32::DWORD> controls;
  controls.clear();
  w32::WCHAR name[] = u"ZolvaServer";
  w32::SERVICE_TABLE_ENTRYW table[] = {
      {name,
       [](w32::DWORD, w32::LPWSTR*) {
         static std::atomic<bool> got;
         got = false;
         auto handler = [](w32::DWORD control, w32::DWORD, void*, void*) -> w32::DWORD {
           controls.push_back(control);
           got = true;
           return 0;
         };
         // A signal sent before the handler exists waits for it. Every thread blocks the
         // control signals, so kill() leaves it pending before it returns.
         ::kill(::getpid(), SIGTERM);
         // Registering wakes the control thread, which from then on polls the signal descriptor
         // too and finds the pending SIGTERM.
         ASSERT_NE(w32::RegisterServiceCtrlHandlerExW(u"ZolvaServer", handler, nullptr), nullptr);
         while (!got) std::this_thread::sleep_for(std::chrono::milliseconds(5));
       }},
      {nullptr, nullptr}};
  EXPECT_EQ(w32::StartServiceCtrlDispatcherW(table), w32::TRUE);
  EXPECT_EQ(controls, (std::vector<w32::DWORD>{w32::SERVICE_CONTROL_PRESHUTDOWN}));
  set_scm_backend(nullptr);
}

// Holds the control thread inside its first handler call while more work arrives, which makes the
// order of arrival certain. When the handler returns, serve_controls reads SIGTERM but calls
// handle_posted before serving it, so the device event comes first.
TEST(Dispatcher, ASignalGoesAfterTheControlsPostedBeforeIt) {
  auto recording = std::make_shared<RecordingScm>();
  set_scm_backend(recording);
  static std::vector<w32::DWORD> controls;
  static std::atomic<bool> in_first, go_on, stopped;
  controls.clear();
  in_first = go_on = stopped = false;
  w32::WCHAR name[] = u"ZolvaServer";
  w32::SERVICE_TABLE_ENTRYW table[] = {
      {name,
       [](w32::DWORD, w32::LPWSTR*) {
         auto handler = [](w32::DWORD control, w32::DWORD, void*, void*) -> w32::DWORD {
           controls.push_back(control);
           if (control == w32::SERVICE_CONTROL_INTERROGATE) {
             // Tells the service thread that the control thread is now busy; it stays here until
             // go_on is set.
             in_first = true;
             while (!go_on) std::this_thread::sleep_for(std::chrono::milliseconds(1));
           }
           if (control == w32::SERVICE_CONTROL_STOP) stopped = true;
           return 0;
         };
         ASSERT_NE(w32::RegisterServiceCtrlHandlerExW(u"ZolvaServer", handler, nullptr), nullptr);
         // While the control thread serves the first signal, a device event is posted and
         // then the stop is signalled: both wait for it, and the event was first.
         ::kill(::getpid(), SIGUSR1);
         while (!in_first) std::this_thread::sleep_for(std::chrono::milliseconds(1));
         EXPECT_TRUE(post_service_control(w32::SERVICE_CONTROL_DEVICEEVENT, 1, {7}));
         ::kill(::getpid(), SIGTERM);
         // Released only now, when the event is queued and SIGTERM is pending.
         go_on = true;
         while (!stopped) std::this_thread::sleep_for(std::chrono::milliseconds(1));
       }},
      {nullptr, nullptr}};
  EXPECT_EQ(w32::StartServiceCtrlDispatcherW(table), w32::TRUE);
  EXPECT_EQ(controls,
            (std::vector<w32::DWORD>{w32::SERVICE_CONTROL_INTERROGATE,
                                     w32::SERVICE_CONTROL_DEVICEEVENT, w32::SERVICE_CONTROL_STOP}));
  set_scm_backend(nullptr);
}

// Each handler records the event plus ten times its place in the running call count, so one number
// shows both what it saw and when. SIGINT gives second 0 + 10 * 1 = 10 and, as it returns FALSE,
// first 0 + 10 * 2 = 20. SIGHUP gives second 2 + 10 * 3 = 32 and stops there.
TEST(ConsoleCtrl, SigintIsCtrlCNewestHandlerFirst) {
  static std::atomic<int> order;
  static std::atomic<int> first_saw, second_saw;
  order = 0;
  first_saw = second_saw = -1;
  auto first = [](w32::DWORD type) -> w32::BOOL {
    first_saw = static_cast<int>(type) + 10 * ++order;
    return w32::TRUE;
  };
  auto second = [](w32::DWORD type) -> w32::BOOL {
    second_saw = static_cast<int>(type) + 10 * ++order;
    return type == w32::CTRL_C_EVENT ? w32::FALSE : w32::TRUE;  // passes Ctrl-C on
  };
  ASSERT_EQ(w32::SetConsoleCtrlHandler(first, w32::TRUE), w32::TRUE);
  ASSERT_EQ(w32::SetConsoleCtrlHandler(second, w32::TRUE), w32::TRUE);
  ::kill(::getpid(), SIGINT);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Waiting for first_saw is enough: second runs before it on the same thread, so second_saw is
  // already written.
  while (first_saw < 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(second_saw, 10);  // CTRL_C_EVENT, first in line
  EXPECT_EQ(first_saw, 20);
  ::kill(::getpid(), SIGHUP);
  while (second_saw != 32 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(second_saw, 32);  // CTRL_CLOSE_EVENT, handled by the newest
  // Still the value from SIGINT, since second returned TRUE for SIGHUP and ended the chain.
  EXPECT_EQ(first_saw, 20);
  EXPECT_EQ(w32::SetConsoleCtrlHandler(second, w32::FALSE), w32::TRUE);
  // Removes the last handler, which also stops and joins the console thread.
  EXPECT_EQ(w32::SetConsoleCtrlHandler(first, w32::FALSE), w32::TRUE);
  // The handler is no longer in the list, so a second removal fails.
  EXPECT_EQ(w32::SetConsoleCtrlHandler(first, w32::FALSE), w32::FALSE);
}

}  // namespace
}  // namespace simhost
