#include "w32/window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "simhost/machine/machine.h"
#include "simhost/machine/notify_bus.h"
#include "simhost/machine/temp_machine.h"
#include "w32/w32.h"

namespace w32 {
namespace {

// What the procedure saw, in order: "message wparam" per call, on the window's own thread.
struct Seen {
  std::mutex mutex;  // guards the rest: the procedure runs on the window's thread
  std::vector<std::string> calls;
  std::thread::id broadcast_thread;  // where WM_POWERBROADCAST ran
  std::vector<uint8_t> record;       // the last WM_DEVICECHANGE record
  bool has(const std::string& call) {
    std::lock_guard<std::mutex> g(mutex);
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  }
};
Seen* seen = nullptr;

LRESULT recording_proc(HWND h, UINT message, WPARAM wparam, LPARAM lparam) {
  if (seen != nullptr) {
    std::lock_guard<std::mutex> g(seen->mutex);
    seen->calls.push_back(std::to_string(message) + " " + std::to_string(wparam));
    if (message == WM_POWERBROADCAST) seen->broadcast_thread = std::this_thread::get_id();
    if (message == WM_DEVICECHANGE && lparam != 0) {
      const auto* hdr = reinterpret_cast<const DEV_BROADCAST_HDR*>(lparam);
      const auto* bytes = reinterpret_cast<const uint8_t*>(lparam);
      seen->record.assign(bytes, bytes + hdr->dbch_size);
    }
  }
  if (message == WM_DESTROY) PostQuitMessage(7);
  return DefWindowProcW(h, message, wparam, lparam);
}

class Windows : public ::testing::Test {
 protected:
  void SetUp() override {
    seen = &log;
    WNDCLASSW wc{};
    wc.lpfnWndProc = recording_proc;
    wc.lpszClassName = W("SimhostWindowTest");
    ASSERT_NE(RegisterClassW(&wc), 0);
  }
  void TearDown() override {
    EXPECT_TRUE(UnregisterClassW(W("SimhostWindowTest"), nullptr));
    seen = nullptr;
  }
  static HWND make() {
    return CreateWindowExW(0, W("simhostwindowtest"), W(""), WS_THICKFRAME, CW_USEDEFAULT,
                           CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, nullptr,
                           nullptr);
  }
  simhost::TempMachine machine;  // windows listen on its notification bus
  Seen log;
};

TEST_F(Windows, ClassesAndCreation) {
  WNDCLASSW again{};
  again.lpfnWndProc = DefWindowProcW;
  again.lpszClassName = W("SIMHOSTWINDOWTEST");  // names compare without case
  EXPECT_EQ(RegisterClassW(&again), 0);
  EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);
  WNDCLASSW no_proc{};
  no_proc.lpszClassName = W("x");
  EXPECT_EQ(RegisterClassW(&no_proc), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(CreateWindowExW(0, W("NoSuchClass"), W(""), 0, 0, 0, 0, 0, nullptr, nullptr, nullptr,
                            nullptr),
            nullptr);
  EXPECT_EQ(GetLastError(), ERROR_CANNOT_FIND_WND_CLASS);

  HWND h = make();
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(detail::is_window(h));
  EXPECT_EQ(log.calls, (std::vector<std::string>{"129 0", "1 0"}));  // WM_NCCREATE, WM_CREATE
  EXPECT_FALSE(UnregisterClassW(W("SimhostWindowTest"), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_CLASS_HAS_WINDOWS);
  EXPECT_TRUE(DestroyWindow(h));
  EXPECT_FALSE(detail::is_window(h));
  EXPECT_FALSE(DestroyWindow(h));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_FALSE(PostMessageW(h, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  // WM_DESTROY and WM_NCDESTROY were sent; the quit the procedure posted ends a loop.
  EXPECT_EQ(log.calls, (std::vector<std::string>{"129 0", "1 0", "2 0", "130 0"}));
  MSG msg;
  EXPECT_EQ(GetMessageW(&msg, nullptr, 0, 0), 0);
  EXPECT_EQ(msg.message, WM_QUIT);
  EXPECT_EQ(msg.wParam, 7u);
}

// A window's thread runs its loop; another thread posts to it, the bus sends to it.
TEST_F(Windows, MessageLoopOnTheWindowsThread) {
  std::promise<HWND> made;
  std::promise<std::vector<std::string>> dispatched;
  std::thread::id loop_id;
  std::thread loop([&] {
    loop_id = std::this_thread::get_id();
    HWND h = make();
    made.set_value(h);
    std::vector<std::string> got;
    MSG msg;
    BOOL r;
    while ((r = GetMessageW(&msg, nullptr, 0, 0)) > 0) {
      got.push_back(std::to_string(msg.message) + " " + std::to_string(msg.wParam));
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    got.push_back("end " + std::to_string(r) + " " + std::to_string(msg.wParam));
    dispatched.set_value(got);
  });
  HWND h = made.get_future().get();
  ASSERT_NE(h, nullptr);

  // A device notification registered for the window arrives as WM_DEVICECHANGE with its record.
  DEV_BROADCAST_DEVICEINTERFACE_W filter{};
  filter.dbcc_size = sizeof(filter);
  filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  filter.dbcc_classguid = GUID_DEVINTERFACE_DISK;
  HDEVNOTIFY reg = RegisterDeviceNotificationW(h, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
  ASSERT_NE(reg, nullptr);
  int not_a_window = 0;
  EXPECT_EQ(RegisterDeviceNotificationW(&not_a_window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE),
            nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);

  auto m = simhost::Machine::current();
  simhost::DeviceEvent arrival;
  arrival.kind = "arrival";
  arrival.interface_class = simhost::kDiskInterfaceGuid;
  arrival.path = "\\\\?\\d";
  simhost::post_device_event(*m, arrival);
  simhost::post_power_event(*m, 4);
  // The bus delivers on a thread of its own: wait for both before posting the rest.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto has = [&](const std::string& call) {
    while (!log.has(call)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  };
  ASSERT_TRUE(has("536 4"));      // WM_POWERBROADCAST PBT_APMSUSPEND
  ASSERT_TRUE(has("537 32768"));  // WM_DEVICECHANGE DBT_DEVICEARRIVAL
  DEV_BROADCAST_DEVICEINTERFACE_W got{};
  {
    std::lock_guard<std::mutex> g(log.mutex);
    ASSERT_GE(log.record.size(), sizeof(got));
    std::memcpy(&got, log.record.data(), sizeof(got));
  }
  EXPECT_EQ(got.dbcc_devicetype, DBT_DEVTYP_DEVICEINTERFACE);
  EXPECT_TRUE(got.dbcc_classguid == GUID_DEVINTERFACE_DISK);
  EXPECT_TRUE(UnregisterDeviceNotification(reg));

  ASSERT_TRUE(PostMessageW(h, WM_USER + 1, 11, 0));
  ASSERT_TRUE(PostMessageW(h, WM_CLOSE, 0, 0));  // DefWindowProcW destroys; WM_DESTROY quits
  auto got_calls = dispatched.get_future().get();
  loop.join();
  // Sent messages were handled inside GetMessageW: the loop saw only the posted ones.
  EXPECT_EQ(got_calls, (std::vector<std::string>{"1025 11", "16 0", "end 0 7"}));
  EXPECT_EQ(log.broadcast_thread, loop_id);  // sent messages run on the window's own thread
  EXPECT_FALSE(detail::is_window(h));
}

// A thread's queue goes with it: a window of an ended thread is gone.
TEST_F(Windows, WindowsEndWithTheirThread) {
  HWND h = nullptr;
  std::thread([&] { h = make(); }).join();
  ASSERT_NE(h, nullptr);
  EXPECT_FALSE(detail::is_window(h));
  EXPECT_FALSE(PostMessageW(h, WM_USER, 0, 0));
}

}  // namespace
}  // namespace w32
