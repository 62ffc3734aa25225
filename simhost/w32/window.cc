/*
 * Gives each thread a message queue and runs window procedures on the thread that created the
 * window. Posting and sending both append an entry to the owner's queue and wake it; GetMessageW
 * runs sent entries itself and hands posted ones to its caller, whose DispatchMessageW calls the
 * procedure. Classes, windows and queues share one State. Its mutex is not recursive, so it is
 * released before a procedure runs, because procedures call back into these functions. A class
 * must be registered before a window is made from it.
 */
#include "w32/window.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "simhost/w32/internal.h"
#include "w32/errors.h"
#include "w32/notify.h"

namespace w32 {
namespace {

using detail::fail;

// One entry of a thread's queue. A sent message carries its own copy of the record that
// lParam points at while the procedure runs.
struct Entry {
  bool sent = false;
  HWND hwnd = nullptr;
  UINT message = 0;
  WPARAM wparam = 0;
  LPARAM lparam = 0;
  std::vector<uint8_t> record;
};

// The entries are guarded by State::mutex, and wake is waited on with that same mutex, so a push
// cannot slip in between searching the queue and going to sleep.
struct ThreadQueue {
  std::deque<Entry> entries;
  std::condition_variable wake;
};

struct Window {
  WNDPROC proc;
  std::string class_key;
  std::thread::id owner;
};

// The windows, classes and queues of this process, under one mutex; procedures are always
// called without it.
struct State {
  std::mutex mutex;
  std::map<std::string, WNDPROC> classes;  // by lower-case name
  std::map<HWND, Window> windows;
  std::map<std::thread::id, std::shared_ptr<ThreadQueue>> queues;
  // Handles go up by 2 (0x20010, then 0x20012) and are not reused, so a stale handle does not come
  // to mean a newer window.
  uintptr_t next = 0x20010;
};

State& state() {
  static auto* s = new State;  // lives until exit: the notification thread may still send
  return *s;
}

// Folds case for ASCII only; any other character becomes '?' plus its code. "Ab" gives "ab", and
// U+00E9 gives "?233". A null name gives an empty key, which matches no class because
// RegisterClassW refuses empty names.
std::string class_key(LPCWSTR name) {
  std::string key;
  for (; name != nullptr && *name != 0; ++name) {
    const auto c = static_cast<char32_t>(*name);
    key += c < 0x80 ? static_cast<char>(std::tolower(static_cast<int>(c))) : '?';
    if (c >= 0x80) key += std::to_string(static_cast<uint32_t>(c));
  }
  return key;
}

// When a thread ends, its queue and its windows go with it (as on Windows), so a later thread
// that gets the same id starts empty.
struct ThreadEnd {
  ~ThreadEnd() {
    State& s = state();
    std::lock_guard<std::mutex> g(s.mutex);
    const auto id = std::this_thread::get_id();
    s.queues.erase(id);
    // Queue and windows go under one lock, so a window found in the map has an owner whose queue
    // is still in use.
    std::erase_if(s.windows, [id](const auto& w) { return w.second.owner == id; });
  }
};

// The queue of a thread, made at its first use (as Windows makes it at the first call).
// Needs s.mutex.
std::shared_ptr<ThreadQueue> queue_of(State& s, std::thread::id id) {
  auto& q = s.queues[id];
  if (!q) q = std::make_shared<ThreadQueue>();
  return q;
}

// The calling thread's queue. Needs s.mutex.
std::shared_ptr<ThreadQueue> own_queue(State& s) {
  // Constructed at the thread's first pass through here; its destructor does the cleanup when the
  // thread ends.
  thread_local ThreadEnd end;
  (void)end;
  return queue_of(s, std::this_thread::get_id());
}

WNDPROC proc_of(HWND h) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mutex);
  auto it = s.windows.find(h);
  return it == s.windows.end() ? nullptr : it->second.proc;
}

// Copies the procedure out under the lock and calls it after unlocking. A window that is already
// gone yields 0, so a late message does no harm.
LRESULT call(HWND h, UINT message, WPARAM wparam, LPARAM lparam) {
  WNDPROC proc = proc_of(h);
  return proc != nullptr ? proc(h, message, wparam, lparam) : 0;
}

// A range of 0 to 0 means no filter. With min 0x400 and max 0x4FF, message 0x10 stays queued for a
// later call.
bool matches(const Entry& e, HWND window, UINT min, UINT max) {
  if (e.message == WM_QUIT) return true;  // WM_QUIT is returned whatever the filter
  if (window != nullptr && e.hwnd != window) return false;
  return (min == 0 && max == 0) || (e.message >= min && e.message <= max);
}

}  // namespace

ATOM RegisterClassW(const WNDCLASSW* wc) {
  if (wc == nullptr || wc->lpfnWndProc == nullptr || wc->lpszClassName == nullptr ||
      wc->lpszClassName[0] == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  State& s = state();
  std::lock_guard<std::mutex> g(s.mutex);
  if (!s.classes.emplace(class_key(wc->lpszClassName), wc->lpfnWndProc).second) {
    SetLastError(ERROR_CLASS_ALREADY_EXISTS);
    return 0;
  }
  return static_cast<ATOM>(0xC000 + s.classes.size());
}

BOOL UnregisterClassW(LPCWSTR class_name, HINSTANCE) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mutex);
  const std::string key = class_key(class_name);
  if (s.classes.find(key) == s.classes.end()) return fail(ERROR_CLASS_DOES_NOT_EXIST);
  // Windows keep their class key, so a class still in use can be found here and is kept.
  for (const auto& [h, w] : s.windows)
    if (w.class_key == key) return fail(ERROR_CLASS_HAS_WINDOWS);
  s.classes.erase(key);
  return TRUE;
}

HWND CreateWindowExW(DWORD, LPCWSTR class_name, LPCWSTR, DWORD, int, int, int, int, HWND parent,
                     HMENU menu, HINSTANCE, LPVOID) {
  if (parent != nullptr || menu != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  HWND h = nullptr;
  {
    State& s = state();
    std::lock_guard<std::mutex> g(s.mutex);
    const std::string key = class_key(class_name);
    auto cls = s.classes.find(key);
    if (cls == s.classes.end()) {
      SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
      return nullptr;
    }
    h = reinterpret_cast<HWND>(s.next);
    s.next += 2;
    // The window must be in the map before WM_NCCREATE, since call() finds the procedure through
    // the handle.
    s.windows[h] = Window{cls->second, key, std::this_thread::get_id()};
    // Called for its side effects: it makes the queue and arms the cleanup that removes this
    // window when the thread ends.
    own_queue(s);
  }
  detail::listen_for_broadcasts();  // power broadcasts reach every window
  // The procedure can veto creation by returning 0 from WM_NCCREATE or -1 from WM_CREATE; the
  // handle is then withdrawn.
  if (!call(h, WM_NCCREATE, 0, 0) || call(h, WM_CREATE, 0, 0) == -1) {
    State& s = state();
    std::lock_guard<std::mutex> g(s.mutex);
    s.windows.erase(h);
    return nullptr;
  }
  return h;
}

BOOL DestroyWindow(HWND window) {
  {
    State& s = state();
    std::lock_guard<std::mutex> g(s.mutex);
    auto it = s.windows.find(window);
    if (it == s.windows.end()) return fail(ERROR_INVALID_WINDOW_HANDLE);
    if (it->second.owner != std::this_thread::get_id()) return fail(ERROR_ACCESS_DENIED);
  }
  // The window stays registered during both calls, so the procedure can still be found and can
  // still use its handle.
  call(window, WM_DESTROY, 0, 0);
  call(window, WM_NCDESTROY, 0, 0);
  State& s = state();
  std::lock_guard<std::mutex> g(s.mutex);
  s.windows.erase(window);
  // Messages still queued for it are dropped, as with a destroyed window.
  auto q = own_queue(s);
  // A WM_QUIT posted by the procedure during WM_DESTROY has a null window, so it survives this and
  // can end the loop.
  std::erase_if(q->entries, [window](const Entry& e) { return e.hwnd == window; });
  return TRUE;
}

// Has three results: 1 for a message, 0 for WM_QUIT and -1 for an error, so loops should test for
// greater than 0.
BOOL GetMessageW(MSG* msg, HWND window, UINT min, UINT max) {
  if (msg == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  State& s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  if (window != nullptr) {
    auto it = s.windows.find(window);
    if (it == s.windows.end() || it->second.owner != std::this_thread::get_id()) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return -1;
    }
  }
  auto q = own_queue(s);
  for (;;) {
    // Sent messages first, in their order, each handled by its procedure here.
    auto sent =
        std::find_if(q->entries.begin(), q->entries.end(), [](const Entry& e) { return e.sent; });
    if (sent != q->entries.end()) {
      // Taken out of the queue before unlocking, as the procedure may itself change the queue or
      // call GetMessageW.
      Entry e = std::move(*sent);
      q->entries.erase(sent);
      lock.unlock();
      // The record lives in e, so the pointer is good only until the procedure returns; a
      // procedure that needs the data later must copy it.
      const LPARAM lparam = e.record.empty() ? e.lparam : reinterpret_cast<LPARAM>(e.record.data());
      call(e.hwnd, e.message, e.wparam, lparam);
      lock.lock();
      // Searches again from the start, because the queue may have changed while the lock was
      // released.
      continue;
    }
    auto posted = std::find_if(q->entries.begin(), q->entries.end(),
                               [&](const Entry& e) { return matches(e, window, min, max); });
    if (posted != q->entries.end()) {
      *msg = MSG{posted->hwnd, posted->message, posted->wparam, posted->lparam, 0, {0, 0}, 0};
      q->entries.erase(posted);
      return msg->message == WM_QUIT ? FALSE : TRUE;
    }
    q->wake.wait(lock);
  }
}

BOOL TranslateMessage(const MSG*) {
  return FALSE;
}

LRESULT DispatchMessageW(const MSG* msg) {
  if (msg == nullptr || msg->hwnd == nullptr) return 0;
  return call(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

BOOL PostMessageW(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mutex);
  std::shared_ptr<ThreadQueue> q;
  if (window != nullptr) {
    auto it = s.windows.find(window);
    if (it == s.windows.end()) return fail(ERROR_INVALID_WINDOW_HANDLE);
    q = queue_of(s, it->second.owner);
  } else {
    // With no window, the message goes to the calling thread's own queue and DispatchMessageW
    // later ignores it.
    q = own_queue(s);
  }
  q->entries.push_back(Entry{false, window, message, wparam, lparam, {}});
  q->wake.notify_all();
  return TRUE;
}

// The quit joins the end of the queue, so matching messages posted earlier are returned first.
void PostQuitMessage(int exit_code) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mutex);
  auto q = own_queue(s);
  q->entries.push_back(
      Entry{false, nullptr, WM_QUIT, static_cast<WPARAM>(static_cast<int64_t>(exit_code)), 0, {}});
  q->wake.notify_all();
}

LRESULT DefWindowProcW(HWND window, UINT message, WPARAM, LPARAM) {
  switch (message) {
    // Must be nonzero, or CreateWindowExW gives up on the window.
    case WM_NCCREATE:
      return TRUE;
    case WM_CLOSE:
      DestroyWindow(window);
      return 0;
    default:
      return 0;
  }
}

namespace detail {

bool is_window(HWND h) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mutex);
  return s.windows.count(h) != 0;
}

// Queues the message and returns without waiting for the procedure. The record is copied, so the
// caller may free its own at once; false means the window is gone.
bool send_to_window(HWND h, UINT message, WPARAM wparam, const void* record, size_t size) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mutex);
  auto it = s.windows.find(h);
  if (it == s.windows.end()) return false;
  Entry e{true, h, message, wparam, 0, {}};
  if (record != nullptr && size > 0) {
    const auto* bytes = static_cast<const uint8_t*>(record);
    e.record.assign(bytes, bytes + size);
  }
  auto q = queue_of(s, it->second.owner);
  q->entries.push_back(std::move(e));
  q->wake.notify_all();
  return true;
}

// Queues one entry per window, so a thread that owns two windows handles the event twice.
void broadcast_power_event(DWORD event) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.mutex);
  for (const auto& [h, w] : s.windows) {
    auto q = queue_of(s, w.owner);
    q->entries.push_back(Entry{true, h, WM_POWERBROADCAST, event, 0, {}});
    q->wake.notify_all();
  }
}

}  // namespace detail

}  // namespace w32
