#include "zolvaserver/host/device_event_window.h"

#include <spdlog/spdlog.h>

#include <future>
#include <mutex>
#include <thread>

#include "zolvaserver/host/device_events.h"

namespace zolva {

namespace {

constexpr const w32::WCHAR* kWindowClass = W("ConsoleRegisterDeviceEvents");

std::mutex thread_mutex;  // guards thread and window_made
std::thread thread;
// Set by the thread once its window exists or cannot be made: a stop waits for it, so that
// its quit message has a window to go to.
std::future<void> window_made;

w32::DWORD run_window_thread(w32::HANDLE kernel_handle, std::promise<void>* made) {
  w32::WNDCLASSW wc{};
  wc.lpfnWndProc = DeviceEventWndProc;
  wc.lpszClassName = kWindowClass;
  // A second thread of one process finds the class of the first.
  if (w32::RegisterClassW(&wc) == 0 && w32::GetLastError() != w32::ERROR_CLASS_ALREADY_EXISTS) {
    spdlog::error("RegisterClass failed: {}", w32::GetLastError());
    if (made) made->set_value();
    return 0;
  }
  w32::HWND window = w32::CreateWindowExW(
      0, kWindowClass, W(""), w32::WS_THICKFRAME, w32::CW_USEDEFAULT, w32::CW_USEDEFAULT,
      w32::CW_USEDEFAULT, w32::CW_USEDEFAULT, nullptr, nullptr, nullptr, nullptr);
  if (window == nullptr) {
    spdlog::error("CreateWindow failed: {}", w32::GetLastError());
    if (made) made->set_value();
    return 0;
  }
  device_event_window = window;
  if (made) made->set_value();
  RegisterDeviceEvents(kernel_handle);  // its result is not examined: failures are logged there
  w32::MSG msg;
  while (w32::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    w32::TranslateMessage(&msg);
    w32::DispatchMessageW(&msg);
  }
  UnregisterDeviceEvents();
  device_event_window = nullptr;
  return 0;
}

}  // namespace

w32::LRESULT DeviceEventWndProc(w32::HWND window, w32::UINT message, w32::WPARAM wparam,
                                w32::LPARAM lparam) {
  const w32::DWORD type = static_cast<w32::DWORD>(wparam);
  switch (message) {
    case w32::WM_DESTROY:
      w32::PostQuitMessage(0);
      return 0;
    case w32::WM_POWERBROADCAST:
      HandlePowerEvent(type, reinterpret_cast<const void*>(lparam));
      return 0;
    case w32::WM_DEVICECHANGE:
      if (type == w32::DBT_DEVICEARRIVAL || type == w32::DBT_DEVICEREMOVECOMPLETE ||
          type == w32::DBT_CUSTOMEVENT)
        HandleDeviceEvent(type, reinterpret_cast<const w32::DEV_BROADCAST_HDR*>(lparam));
      return 0;
    default:
      return w32::DefWindowProcW(window, message, wparam, lparam);
  }
}

w32::DWORD device_event_window_thread(w32::HANDLE kernel_handle) {
  return run_window_thread(kernel_handle, nullptr);
}

bool start_device_event_window_thread(w32::HANDLE kernel_handle) {
  std::lock_guard<std::mutex> lock(thread_mutex);
  if (thread.joinable()) return false;
  auto made = std::make_unique<std::promise<void>>();
  window_made = made->get_future();
  thread = std::thread(
      [kernel_handle, made = std::move(made)] { run_window_thread(kernel_handle, made.get()); });
  return true;
}

void stop_device_event_window_thread() {
  std::lock_guard<std::mutex> lock(thread_mutex);
  if (!thread.joinable()) return;
  window_made.wait();
  if (w32::HWND window = device_event_window.load()) w32::PostMessageW(window, w32::WM_QUIT, 0, 0);
  thread.join();
}

}  // namespace zolva
