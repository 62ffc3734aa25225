#include "zolvaserver/host/device_events.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "simhost/machine/machine.h"
#include "simhost/machine/notify_bus.h"
#include "simhost/machine/temp_machine.h"
#include "zolvaserver/host/device_event_window.h"
#include "zolvaserver/host/host_state.h"
#include "zolvaserver/host/service_control.h"
#include "zolvaserver/host/testing/host_test_support.h"

namespace zolva {
namespace {

// A DEV_BROADCAST_HANDLE notification with the DriverEvent payload; `size` overrides
// dbch_size (0: the whole record).
std::vector<uint8_t> driver_event(const w32::GUID& guid, uint32_t code, const std::string& nqn,
                                  bool terminate = true, uint32_t size = 0) {
  std::vector<uint8_t> bytes(56 + nqn.size() + (terminate ? 1 : 0), 0);
  w32::DEV_BROADCAST_HANDLE h{};
  h.dbch_devicetype = w32::DBT_DEVTYP_HANDLE;
  h.dbch_handle = reinterpret_cast<w32::HANDLE>(0x1234);
  h.dbch_eventguid = guid;
  h.dbch_nameoffset = 0;
  std::memcpy(bytes.data(), &h, 52);
  std::memcpy(bytes.data() + 52, &code, 4);
  std::memcpy(bytes.data() + 56, nqn.data(), nqn.size());
  const uint32_t total = size != 0 ? size : static_cast<uint32_t>(bytes.size());
  std::memcpy(bytes.data(), &total, 4);
  return bytes;
}

std::vector<uint8_t> interface_event(const std::u16string& name) {
  std::vector<uint8_t> bytes(28 + 2 * (name.size() + 1), 0);
  w32::DEV_BROADCAST_DEVICEINTERFACE_W d{};
  d.dbcc_size = static_cast<w32::DWORD>(bytes.size());
  d.dbcc_devicetype = w32::DBT_DEVTYP_DEVICEINTERFACE;
  d.dbcc_classguid = w32::GUID_DEVINTERFACE_DISK;
  std::memcpy(bytes.data(), &d, 28);
  std::memcpy(bytes.data() + 28, name.data(), 2 * name.size());
  return bytes;
}

const w32::DEV_BROADCAST_HDR* header(const std::vector<uint8_t>& bytes) {
  return reinterpret_cast<const w32::DEV_BROADCAST_HDR*>(bytes.data());
}

class DeviceEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_host_state_for_tests();
    set_service_body(&body);
  }
  void TearDown() override {
    UnregisterDeviceEvents();
    set_service_body(nullptr);
    reset_host_state_for_tests();
  }
  FakeBody body;
  LogCapture log;
};

TEST_F(DeviceEvents, DriverEventsAreForwardedOnlyForTheZolvaGuidAndCustomType) {
  const w32::GUID other = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  HandleDeviceEvent(w32::DBT_CUSTOMEVENT, header(driver_event(GUID_ZOLVA_EVENT, 1, "nqn.a")));
  HandleDeviceEvent(w32::DBT_CUSTOMEVENT, header(driver_event(other, 0, "nqn.b")));
  HandleDeviceEvent(w32::DBT_DEVICEARRIVAL, header(driver_event(GUID_ZOLVA_EVENT, 0, "nqn.c")));
  // An NQN without its zero byte is read only up to dbch_size.
  auto cut = driver_event(GUID_ZOLVA_EVENT, 3, "nqn.dddd", false, 56 + 5);
  HandleDeviceEvent(w32::DBT_CUSTOMEVENT, header(cut));
  // A notification too short for the event GUID is only logged.
  HandleDeviceEvent(w32::DBT_CUSTOMEVENT, header(driver_event(GUID_ZOLVA_EVENT, 2, "x", true, 40)));

  EXPECT_EQ(body.recorded(), (std::vector<std::string>{"pd_error 1 nqn.a", "pd_error 3 nqn.d"}));
  const std::string text = log.text();
  EXPECT_NE(text.find("debug HandleDeviceEvent: evType 32774 nqn nqn.a\n"), std::string::npos);
  EXPECT_NE(text.find("info ZOLVA event 1 nqn nqn.a\n"), std::string::npos);
  EXPECT_NE(text.find("debug HandleDeviceEvent: evType 32774 nqn nqn.b\n"), std::string::npos);
  EXPECT_EQ(text.find("ZOLVA event 0 nqn nqn.b"), std::string::npos);
  EXPECT_NE(text.find("debug HandleDeviceEvent: evType 32768 nqn nqn.c\n"), std::string::npos);
}

TEST_F(DeviceEvents, DiskInterfaceEvents) {
  const struct {
    w32::DWORD type;
    std::u16string name;
    int identify;
    std::vector<std::string> calls;
  } cases[] = {
      {w32::DBT_DEVICEARRIVAL,
       u"\\\\?\\scsi#disk&ven_nvme",
       0,
       {"subsys id-of-\\\\?\\scsi#disk&ven_nvme", "added \\\\?\\scsi#disk&ven_nvme"}},
      {w32::DBT_DEVICEARRIVAL, u"\\\\?\\own", -22, {"added \\\\?\\own"}},
      {w32::DBT_DEVICEREMOVECOMPLETE, u"\\\\?\\gone", 0, {"removed \\\\?\\gone"}},
      {w32::DBT_DEVICEREMOVECOMPLETE, u"a\u0142b", 0, {"removed aBb"}},  // low byte 0x42
      {w32::DBT_DEVNODES_CHANGED, u"x", 0, {}},
  };
  for (const auto& c : cases) {
    FakeBody fresh;
    fresh.identify_result = c.identify;
    set_service_body(&fresh);
    HandleDeviceEvent(c.type, header(interface_event(c.name)));
    EXPECT_EQ(fresh.recorded(), c.calls);
  }
  set_service_body(&body);
  EXPECT_NE(log.text().find("debug HandleDeviceEvent: evType 32772 devpath aBb\n"),
            std::string::npos);
}

TEST_F(DeviceEvents, PowerEventsAreOnlyLogged) {
  HandlePowerEvent(w32::PBT_APMSUSPEND, nullptr);
  HandlePowerEvent(w32::PBT_APMRESUMESUSPEND, nullptr);
  HandlePowerEvent(10, nullptr);
  EXPECT_EQ(log.text(),
            "debug HandlePowerEvent PBT_APMSUSPEND\ndebug HandlePowerEvent PBT_APMRESUMESUSPEND\n");
  EXPECT_TRUE(body.recorded().empty());
}

// Waits (bounded) until `pred` holds.
template <typename Pred>
bool eventually(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

constexpr const char* kZolvaEventGuid = "{9d2104ef-8e64-4b61-b1be-8a0a7ed85239}";

std::vector<uint8_t> payload(uint32_t code, const std::string& nqn) {
  std::vector<uint8_t> data(4 + nqn.size() + 1, 0);
  std::memcpy(data.data(), &code, 4);
  std::memcpy(data.data() + 4, nqn.data(), nqn.size());
  return data;
}

TEST_F(DeviceEvents, ConsoleWindowThreadReceivesBusEventsUntilStopped) {
  simhost::TempMachine machine;
  // The simulated kernel driver's control device, as the start-up opens it.
  const w32::HANDLE kernel_handle =
      w32::CreateFileA("\\\\.\\ZolvaCtl", w32::GENERIC_READ | w32::GENERIC_WRITE,
                       w32::FILE_SHARE_READ | w32::FILE_SHARE_WRITE, nullptr, w32::OPEN_EXISTING,
                       w32::FILE_FLAG_OVERLAPPED, nullptr);
  ASSERT_NE(kernel_handle, w32::INVALID_HANDLE_VALUE);
  struct Closer {
    w32::HANDLE h;
    ~Closer() { w32::CloseHandle(h); }
  } closer{kernel_handle};
  ASSERT_TRUE(start_device_event_window_thread(kernel_handle));
  EXPECT_FALSE(start_device_event_window_thread(kernel_handle));
  ASSERT_TRUE(eventually([] { return driver_notification_registered(); }));
  // The registrations' recipient is the thread's window, a window of this process.
  EXPECT_TRUE(w32::detail::is_window(device_event_window.load()));
  auto m = simhost::Machine::current();
  simhost::post_custom_event(*m, "\\\\.\\ZolvaCtl", kZolvaEventGuid, payload(2, "nqn.w"));
  simhost::post_custom_event(*m, "\\\\.\\ZolvaCtl", "{00000000-0000-0000-0000-000000000001}",
                             payload(1, "nqn.other"));
  simhost::DeviceEvent arrival;
  arrival.kind = "arrival";
  arrival.interface_class = simhost::kDiskInterfaceGuid;
  arrival.path = "\\\\?\\q";
  simhost::post_device_event(*m, arrival);
  // Power broadcasts reach every window, registered or not.
  simhost::post_power_event(*m, w32::PBT_APMSUSPEND);
  simhost::post_power_event(*m, w32::PBT_APMRESUMESUSPEND);
  ASSERT_TRUE(eventually([&] { return body.recorded().size() >= 3; }));
  ASSERT_TRUE(eventually([&] {
    return log.text().find("HandlePowerEvent PBT_APMRESUMESUSPEND") != std::string::npos;
  }));
  stop_device_event_window_thread();  // unregisters both
  EXPECT_EQ(body.recorded(), (std::vector<std::string>{"pd_error 2 nqn.w", "subsys id-of-\\\\?\\q",
                                                       "added \\\\?\\q"}));
  EXPECT_FALSE(disk_notification_registered());
  EXPECT_FALSE(driver_notification_registered());
  EXPECT_EQ(device_event_window.load(), nullptr);
  const std::string text = log.text();
  EXPECT_NE(text.find("debug HandleDeviceEvent: evType 32774 nqn nqn.other\n"), std::string::npos);
  const size_t suspend = text.find("debug HandlePowerEvent PBT_APMSUSPEND\n");
  ASSERT_NE(suspend, std::string::npos);
  EXPECT_NE(text.find("debug HandlePowerEvent PBT_APMRESUMESUSPEND\n", suspend), std::string::npos);

  // A stop right after the start still ends the thread.
  ASSERT_TRUE(start_device_event_window_thread(kernel_handle));
  stop_device_event_window_thread();
  EXPECT_FALSE(disk_notification_registered());
}

// A body whose driver-event handler waits at a gate (the first event stays in progress until
// the test opens it); the stop's shutdown is recorded among the calls.
class GatedBody : public FakeBody {
 public:
  void handle_pd_error(uint32_t code, const std::string& nqn) override {
    FakeBody::handle_pd_error(code, nqn);
    std::unique_lock<std::mutex> lock(gate_mutex);
    entered = true;
    gate.notify_all();
    gate.wait(lock, [this] { return open; });
  }
  void shutdown_server() override {
    record("shutdown");
    FakeBody::shutdown_server();
  }
  void wait_entered() {
    std::unique_lock<std::mutex> lock(gate_mutex);
    gate.wait(lock, [this] { return entered; });
  }
  void open_gate() {
    std::lock_guard<std::mutex> lock(gate_mutex);
    open = true;
    gate.notify_all();
  }

 private:
  std::mutex gate_mutex;
  std::condition_variable gate;
  bool entered = false;
  bool open = false;
};

// Service mode: the control handler hands device events to the device-work thread, so a stop
// that follows four events queued behind one in progress is taken before any of the four,
// and they never run.
TEST_F(DeviceEvents, StopGoesAheadOfQueuedDeviceWork) {
  GatedBody gated;
  set_service_body(&gated);
  ASSERT_TRUE(start_device_work_thread());
  std::thread control([&] {  // the control thread: one control after the other
    for (int i = 0; i < 5; ++i) {
      std::vector<uint8_t> event = driver_event(GUID_ZOLVA_EVENT, 3, "nqn.e" + std::to_string(i));
      ServiceCtrlHandler(w32::SERVICE_CONTROL_DEVICEEVENT, w32::DBT_CUSTOMEVENT, event.data(),
                         nullptr);
      if (i == 0) gated.wait_entered();  // the first one is in progress
    }
    ServiceCtrlHandler(w32::SERVICE_CONTROL_STOP, 0, nullptr, nullptr);
  });
  // The gate opens once the stop is taken (or after the wait's bound, when the stop waits
  // behind the events: the order below then shows it).
  gated.wait_shutdowns(1);
  gated.open_gate();
  control.join();
  stop_device_event_window_thread();
  EXPECT_EQ(gated.recorded(), (std::vector<std::string>{"pd_error 3 nqn.e0", "shutdown"}));
  EXPECT_NE(log.text().find("info 4 device events dropped: the service stops\n"),
            std::string::npos);
  reset_service_control_for_tests();
}

// The procedure's table, called as the message loop calls it, on a window of this thread.
TEST_F(DeviceEvents, WindowProcedureTable) {
  simhost::TempMachine machine;  // windows listen on its notification bus
  w32::WNDCLASSW wc{};
  wc.lpfnWndProc = DeviceEventWndProc;
  wc.lpszClassName = W("DeviceEventsProcedureTest");
  ASSERT_NE(w32::RegisterClassW(&wc), 0);
  // Creation goes through DefWindowProcW (WM_NCCREATE must answer TRUE, or there is no window).
  w32::HWND window = w32::CreateWindowExW(
      0, wc.lpszClassName, W(""), w32::WS_THICKFRAME, w32::CW_USEDEFAULT, w32::CW_USEDEFAULT,
      w32::CW_USEDEFAULT, w32::CW_USEDEFAULT, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(DeviceEventWndProc(window, w32::WM_NCCREATE, 0, 0), w32::TRUE);  // DefWindowProcW's
  const auto arrival = interface_event(u"\\\\?\\t");
  const auto lparam = reinterpret_cast<w32::LPARAM>(arrival.data());
  EXPECT_EQ(DeviceEventWndProc(window, w32::WM_DEVICECHANGE, w32::DBT_DEVNODES_CHANGED, lparam), 0);
  EXPECT_EQ(log.text(), "");  // a device-tree change does nothing and logs nothing
  EXPECT_EQ(DeviceEventWndProc(window, w32::WM_DEVICECHANGE, w32::DBT_DEVICEARRIVAL, lparam), 0);
  EXPECT_EQ(DeviceEventWndProc(window, w32::WM_POWERBROADCAST, w32::PBT_APMSUSPEND, 0), 0);
  EXPECT_EQ(body.recorded(), (std::vector<std::string>{"subsys id-of-\\\\?\\t", "added \\\\?\\t"}));
  EXPECT_NE(log.text().find("debug HandlePowerEvent PBT_APMSUSPEND\n"), std::string::npos);
  // WM_DESTROY (sent by DestroyWindow, or by DefWindowProcW's WM_CLOSE) posts the quit message,
  // which ends a message loop with exit code 0.
  ASSERT_TRUE(w32::PostMessageW(window, w32::WM_CLOSE, 0, 0));
  w32::MSG msg;
  ASSERT_GT(w32::GetMessageW(&msg, nullptr, 0, 0), 0);
  EXPECT_EQ(msg.message, w32::WM_CLOSE);
  w32::DispatchMessageW(&msg);
  EXPECT_FALSE(w32::detail::is_window(window));
  EXPECT_EQ(w32::GetMessageW(&msg, nullptr, 0, 0), 0);
  EXPECT_EQ(msg.message, w32::WM_QUIT);
  EXPECT_EQ(msg.wParam, 0u);
  EXPECT_TRUE(w32::UnregisterClassW(wc.lpszClassName, nullptr));
}

TEST_F(DeviceEvents, FailedDriverRegistrationLeavesNothingRegistered) {
  simhost::TempMachine machine;
  w32::WNDCLASSW wc{};
  wc.lpfnWndProc = w32::DefWindowProcW;
  wc.lpszClassName = W("DeviceEventsRegistrationTest");
  ASSERT_NE(w32::RegisterClassW(&wc), 0);
  w32::HWND window = w32::CreateWindowExW(0, wc.lpszClassName, W(""), 0, 0, 0, 0, 0, nullptr,
                                          nullptr, nullptr, nullptr);
  ASSERT_NE(window, nullptr);
  device_event_window = window;
  // A handle that is not open: the second registration fails, the first is undone.
  EXPECT_FALSE(RegisterDeviceEvents(reinterpret_cast<w32::HANDLE>(0x5151)));
  EXPECT_FALSE(disk_notification_registered());
  EXPECT_FALSE(driver_notification_registered());
  EXPECT_NE(log.text().find("error Failed register device interface notify\n"), std::string::npos);

  device_event_window = nullptr;  // no window: the first step fails
  EXPECT_FALSE(RegisterDeviceEvents(reinterpret_cast<w32::HANDLE>(1)));
  EXPECT_NE(log.text().find("error Failed register disk device interface notify\n"),
            std::string::npos);
  EXPECT_FALSE(disk_notification_registered());
  EXPECT_TRUE(w32::DestroyWindow(window));
  EXPECT_TRUE(w32::UnregisterClassW(wc.lpszClassName, nullptr));
}

}  // namespace
}  // namespace zolva
