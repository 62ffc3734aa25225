#include "zolvaserver/host/device_event_window.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "simhost/w32/w32.h"
#include "zolvaserver/host/device_events.h"

namespace zolva {

namespace {

struct Message {
  w32::UINT message;
  uint64_t wparam;
  std::vector<uint8_t> data;  // the broadcast record of WM_DEVICECHANGE
};

// The window's message queue. A quit posted before the thread runs is kept, so an early
// stop still ends the thread. While held, no message is taken; once dropped, every message
// waiting and every later one is discarded (the service is going down).
struct Window {
  std::mutex mutex;  // guards queue, quit, held and dropped
  std::condition_variable wake;
  std::deque<Message> queue;
  bool quit = false;
  bool held = false;
  bool dropped = false;
};

std::mutex thread_mutex;  // guards thread and window
std::thread thread;
Window* window = nullptr;

void post(Window& w, Message m) {
  std::lock_guard<std::mutex> lock(w.mutex);
  if (w.dropped) return;
  w.queue.push_back(std::move(m));
  w.wake.notify_one();
}

Message device_change(w32::DWORD event_type, const w32::DEV_BROADCAST_HDR* record) {
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(record);
  const size_t size = std::max<size_t>(record->dbch_size, sizeof(*record));
  return {WM_DEVICECHANGE, event_type, std::vector<uint8_t>(bytes, bytes + size)};
}

// `kernel_handle` null: the service's control handler hands the events in (post_device_work);
// else the thread registers the notifications for its window.
void window_thread(Window* w, w32::HANDLE kernel_handle) {
  if (kernel_handle != nullptr) {
    device_event_window = static_cast<w32::HWND>(w);
    w32::detail::set_notification_sink(
        w, [w](w32::DWORD event_type, const w32::DEV_BROADCAST_HDR* record) {
          post(*w, device_change(event_type, record));
        });
    RegisterDeviceEvents(kernel_handle);  // failures are logged there
  }
  for (;;) {
    Message m;
    {
      std::unique_lock<std::mutex> lock(w->mutex);
      w->wake.wait(lock, [w] { return w->quit || (!w->held && !w->queue.empty()); });
      if (w->held || w->queue.empty()) break;  // quit, and everything before it handled
      m = std::move(w->queue.front());
      w->queue.pop_front();
    }
    DeviceEventWndProc(m.message, m.wparam, m.data.empty() ? nullptr : m.data.data());
  }
  if (kernel_handle != nullptr) {
    UnregisterDeviceEvents();
    w32::detail::set_notification_sink(w, {});
    device_event_window = nullptr;
  }
}

bool start_thread(w32::HANDLE kernel_handle) {
  std::lock_guard<std::mutex> lock(thread_mutex);
  if (thread.joinable()) return false;
  window = new Window;
  thread = std::thread(window_thread, window, kernel_handle);
  return true;
}

// Runs `change` on the running thread's window under its lock; false when no thread runs.
template <class Change>
bool with_window(Change change) {
  std::lock_guard<std::mutex> lock(thread_mutex);
  if (window == nullptr) return false;
  std::lock_guard<std::mutex> wlock(window->mutex);
  change(*window);
  window->wake.notify_one();
  return true;
}

}  // namespace

int64_t DeviceEventWndProc(w32::UINT message, uint64_t wparam, const void* lparam) {
  const w32::DWORD type = static_cast<w32::DWORD>(wparam);
  switch (message) {
    case WM_POWERBROADCAST:
      HandlePowerEvent(type, lparam);
      return 0;
    case WM_DEVICECHANGE:
      if (type == w32::DBT_DEVICEARRIVAL || type == w32::DBT_DEVICEREMOVECOMPLETE ||
          type == w32::DBT_CUSTOMEVENT)
        HandleDeviceEvent(type, static_cast<const w32::DEV_BROADCAST_HDR*>(lparam));
      return 0;
    default:
      return 0;
  }
}

bool start_device_event_window_thread(w32::HANDLE kernel_handle) {
  return start_thread(kernel_handle);
}

bool start_device_work_thread() {
  return start_thread(nullptr);
}

bool post_device_work(w32::DWORD event_type, const w32::DEV_BROADCAST_HDR* record) {
  if (record == nullptr) return false;
  std::lock_guard<std::mutex> lock(thread_mutex);
  if (window == nullptr) return false;
  post(*window, device_change(event_type, record));
  return true;
}

void hold_device_work() {
  with_window([](Window& w) { w.held = true; });
}

void release_device_work() {
  with_window([](Window& w) { w.held = false; });
}

size_t drop_device_work() {
  size_t dropped = 0;
  with_window([&](Window& w) {
    dropped = w.queue.size();
    w.queue.clear();
    w.dropped = true;
    w.held = false;
  });
  if (dropped != 0) spdlog::info("{} device events dropped: the service stops", dropped);
  return dropped;
}

void stop_device_event_window_thread() {
  std::lock_guard<std::mutex> lock(thread_mutex);
  if (!thread.joinable()) return;
  {
    std::lock_guard<std::mutex> wlock(window->mutex);
    window->quit = true;
    window->wake.notify_one();
  }
  thread.join();
  delete window;
  window = nullptr;
}

}  // namespace zolva
