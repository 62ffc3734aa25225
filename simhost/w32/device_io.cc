/*
 * Provides events and device control requests, the latter run on the caller's thread or on a
 * detached one. A request that the target completes later is entered in a shared table before its
 * thread starts. The thread writes the result into the OVERLAPPED, removes the entry, wakes the
 * waiters and then signals the event. GetOverlappedResult looks for the entry first and reads the
 * result only once it is gone, so the order of these steps must stay.
 */
#include "w32/device_io.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "simhost/w32/internal.h"
#include "w32/files.h"
#include "w32/process.h"

namespace w32 {
namespace {

using detail::fail;

constexpr ULONG_PTR kStatusPending = 0x103;
constexpr DWORD kErrorIoIncomplete = 996;
// Keeps a failure and its Windows error in one value: error 5 is stored as 0xC0000005, and
// GetOverlappedResult masks it back to 5.
constexpr ULONG_PTR kStatusErrorBit = 0xC0000000;  // Internal = bit | Windows error

class Event final : public detail::Object {
 public:
  Event(bool manual, bool initial) : manual_(manual), signalled_(initial) {}
  const char* kind() const override { return "event"; }
  void set() {
    std::lock_guard<std::mutex> g(mutex_);
    signalled_ = true;
    cv_.notify_all();
  }
  void reset() {
    std::lock_guard<std::mutex> g(mutex_);
    signalled_ = false;
  }
  DWORD wait(DWORD timeout_ms, DWORD*) override {
    std::unique_lock<std::mutex> l(mutex_);
    auto ready = [&] { return signalled_; };
    if (timeout_ms == INFINITE) {
      cv_.wait(l, ready);
    } else if (!cv_.wait_for(l, std::chrono::milliseconds(timeout_ms), ready)) {
      return WAIT_TIMEOUT;
    }
    // An auto-reset event is cleared under the lock that saw it set, so one set releases a single
    // waiter although notify_all wakes them all.
    if (!manual_) signalled_ = false;
    return WAIT_OBJECT_0;
  }

 private:
  const bool manual_;
  bool signalled_;
  std::mutex mutex_;
  std::condition_variable cv_;
};

// Requests still running on their own thread, by OVERLAPPED address; GetOverlappedResult
// waits on these so that a caller without an event still sees the end.
struct Pending {
  std::mutex mutex;
  std::condition_variable cv;
  std::map<const OVERLAPPED*, bool> running;
};
Pending& pending() {
  // Allocated once and not destroyed, so a detached thread can still use it while the process is
  // exiting.
  static auto* p = new Pending;
  return *p;
}

}  // namespace

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES security, BOOL manual_reset, BOOL initial_state,
                    LPCWSTR name) {
  if (security && security->nLength != sizeof(SECURITY_ATTRIBUTES)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (name && *name) {  // named events are not part of this machine
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  return detail::add_handle(std::make_shared<Event>(manual_reset, initial_state),
                            security && security->bInheritHandle);
}

BOOL SetEvent(HANDLE event) {
  auto e = detail::find_as<Event>(event);
  if (!e) return fail(ERROR_INVALID_HANDLE);
  e->set();
  return TRUE;
}

BOOL ResetEvent(HANDLE event) {
  auto e = detail::find_as<Event>(event);
  if (!e) return fail(ERROR_INVALID_HANDLE);
  e->reset();
  return TRUE;
}

BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD in_size, LPVOID out,
                     DWORD out_size, LPDWORD returned, LPOVERLAPPED overlapped) {
  auto entry = detail::find_handle(device);
  if (!entry) return fail(ERROR_INVALID_HANDLE);
  auto object = entry->object;
  auto* target = dynamic_cast<detail::ControlTarget*>(object.get());
  if (!target) return fail(ERROR_INVALID_FUNCTION);
  if ((in_size && !in) || (out_size && !out)) return fail(ERROR_NOACCESS);
  detail::ControlRequest req{code, in, in_size, out, out_size};

  // All three conditions are needed to go to a thread; otherwise the request runs to its end here,
  // even when an OVERLAPPED is given.
  if (overlapped && target->opened_overlapped() && target->completes_later(code)) {
    overlapped->Internal = kStatusPending;
    overlapped->InternalHigh = 0;
    HANDLE event = overlapped->hEvent;
    // Reset before the thread exists: a later reset could wipe out the signal of a request that
    // has already finished.
    if (event) ResetEvent(event);
    {
      std::lock_guard<std::mutex> g(pending().mutex);
      pending().running[overlapped] = true;
    }
    // The object is kept alive by the thread; the caller's buffers stay valid until it has
    // waited for the end, as Windows requires of overlapped callers.
    std::thread([object, target, req, overlapped, event] {
      DWORD done = 0;
      DWORD error = target->control(req, &done);
      {
        std::lock_guard<std::mutex> g(pending().mutex);
        // The result is written before the entry goes, under the same mutex, so a waiter that
        // finds no entry reads a complete result.
        overlapped->InternalHigh = done;
        overlapped->Internal = error ? (kStatusErrorBit | error) : 0;
        pending().running.erase(overlapped);
        pending().cv.notify_all();
      }
      if (event) SetEvent(event);
    }).detach();
    // ERROR_IO_PENDING means the request was taken on; its byte count arrives through the
    // OVERLAPPED and not through returned.
    return fail(ERROR_IO_PENDING);
  }

  DWORD done = 0;
  DWORD error = target->control(req, &done);
  if (returned) *returned = done;
  if (overlapped) {
    overlapped->Internal = error ? (kStatusErrorBit | error) : 0;
    overlapped->InternalHigh = done;
    if (overlapped->hEvent) SetEvent(overlapped->hEvent);
  }
  if (error) return fail(error);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD transferred, BOOL wait) {
  if (!overlapped) return fail(ERROR_INVALID_PARAMETER);
  if (!detail::find_handle(file)) return fail(ERROR_INVALID_HANDLE);
  {
    std::unique_lock<std::mutex> l(pending().mutex);
    auto running = [&] { return pending().running.count(overlapped) != 0; };
    if (running()) {
      if (!wait) return fail(kErrorIoIncomplete);
      // The predicate looks the address up again after each wakeup, because the condition variable
      // is shared by all requests and another one may have ended.
      pending().cv.wait(l, [&] { return !running(); });
    }
  }
  if (wait && overlapped->hEvent) {
    // The end was signalled on the event; consume it as Windows' wait does.
    WaitForSingleObject(overlapped->hEvent, 0);
  }
  if (transferred) *transferred = static_cast<DWORD>(overlapped->InternalHigh);
  ULONG_PTR status = overlapped->Internal;
  if (status == 0) {
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  return fail(static_cast<DWORD>(status & ~kStatusErrorBit));
}

}  // namespace w32
