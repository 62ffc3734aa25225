#include "zolvaserver/host/device_event_window.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "zolvaserver/host/device_events.h"

namespace zolva {

namespace {

constexpr const w32::WCHAR* kWindowClass = W("ConsoleRegisterDeviceEvents");

std::mutex thread_mutex;  // guards thread and window_made
std::thread thread;
// Set by the thread once its window exists or cannot be made: a stop waits for it, so that
// its quit message has a window to go to.
std::future<void> window_made;

// The device work's queue. While held, no event is taken; once dropped, every event waiting
// and every later one is discarded (the service is going down).
struct DeviceChange {
  w32::DWORD type;
  std::vector<uint8_t> record;
};
struct WorkQueue {
  std::mutex mutex;  // guards queue, quit, held and dropped
  std::condition_variable wake;
  std::deque<DeviceChange> queue;
  bool quit = false;
  bool held = false;
  bool dropped = false;
};

std::mutex work_mutex;  // guards work_thread and work
std::thread work_thread;
WorkQueue* work = nullptr;

void run_work_thread(WorkQueue* w) {
  for (;;) {
    DeviceChange change;
    {
      std::unique_lock<std::mutex> lock(w->mutex);
      w->wake.wait(lock, [w] { return w->quit || (!w->held && !w->queue.empty()); });
      if (w->held || w->queue.empty()) break;  // quit, and everything before it handled
      change = std::move(w->queue.front());
      w->queue.pop_front();
    }
    HandleDeviceEvent(change.type,
                      reinterpret_cast<const w32::DEV_BROADCAST_HDR*>(change.record.data()));
  }
}

// Runs `change` on the work queue under its lock; false when the work thread does not run.
template <class Change>
bool with_work(Change change) {
  std::lock_guard<std::mutex> lock(work_mutex);
  if (work == nullptr) return false;
  std::lock_guard<std::mutex> wlock(work->mutex);
  change(*work);
  work->wake.notify_one();
  return true;
}

void stop_work_thread() {
  std::lock_guard<std::mutex> lock(work_mutex);
  if (!work_thread.joinable()) return;
  {
    std::lock_guard<std::mutex> wlock(work->mutex);
    work->quit = true;
    work->wake.notify_one();
  }
  work_thread.join();
  delete work;
  work = nullptr;
}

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
          type == w32::DBT_CUSTOMEVENT) {
        const auto* record = reinterpret_cast<const w32::DEV_BROADCAST_HDR*>(lparam);
        if (!post_device_work(type, record)) HandleDeviceEvent(type, record);
      }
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

bool start_device_work_thread() {
  std::lock_guard<std::mutex> lock(work_mutex);
  if (work_thread.joinable()) return false;
  work = new WorkQueue;
  work_thread = std::thread(run_work_thread, work);
  return true;
}

bool post_device_work(w32::DWORD event_type, const w32::DEV_BROADCAST_HDR* record) {
  if (record == nullptr) return false;
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(record);
  const size_t size = std::max<size_t>(record->dbch_size, sizeof(*record));
  DeviceChange change{event_type, std::vector<uint8_t>(bytes, bytes + size)};
  return with_work([&](WorkQueue& w) {
    if (!w.dropped) w.queue.push_back(std::move(change));
  });
}

void hold_device_work() {
  with_work([](WorkQueue& w) { w.held = true; });
}

void release_device_work() {
  with_work([](WorkQueue& w) { w.held = false; });
}

size_t drop_device_work() {
  size_t dropped = 0;
  with_work([&](WorkQueue& w) {
    dropped = w.queue.size();
    w.queue.clear();
    w.dropped = true;
    w.held = false;
  });
  if (dropped != 0) spdlog::info("{} device events dropped: the service stops", dropped);
  return dropped;
}

void stop_device_event_window_thread() {
  {
    std::lock_guard<std::mutex> lock(thread_mutex);
    if (thread.joinable()) {
      window_made.wait();
      if (w32::HWND window = device_event_window.load()) {
        w32::PostMessageW(window, w32::WM_QUIT, 0, 0);
      }
      thread.join();
    }
  }
  stop_work_thread();
}

}  // namespace zolva
