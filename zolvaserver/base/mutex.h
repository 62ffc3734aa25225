#pragma once
// A mutex the compiler can reason about. `Mutex` is std::mutex with clang's capability
// annotations, so that members marked ABSL_GUARDED_BY(mu) and functions marked
// ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) are checked by -Wthread-safety (the lock check build,
// lockcheck/). gcc ignores the annotations; the generated code is std::mutex's.
//
//   zolva::Mutex mu;
//   int count ABSL_GUARDED_BY(mu) = 0;
//   { zolva::MutexLock lock(mu); ++count; }
//
// `Mutex` is Lockable (lock, unlock, try_lock), so std::unique_lock<zolva::Mutex> and
// std::condition_variable_any take it where needed; the analysis does not follow
// std::unique_lock, so prefer `MutexLock`, and for a stretch without the lock inside its scope
// `mu.unlock(); ... mu.lock();` (checked: the guarded members are refused in between), and
// `CondVar` for waits. A wait's condition is written as a loop
// in the locked function (`while (!ready) cv.wait(mu);`), not as a predicate lambda: a lambda
// is a function of its own to the analysis and does not know the lock is held.
#include <absl/base/thread_annotations.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace zolva {

class ABSL_LOCKABLE Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ABSL_EXCLUSIVE_LOCK_FUNCTION() { mutex_.lock(); }
  void unlock() ABSL_UNLOCK_FUNCTION() { mutex_.unlock(); }
  bool try_lock() ABSL_EXCLUSIVE_TRYLOCK_FUNCTION(true) { return mutex_.try_lock(); }

  // Tells the analysis that the calling thread holds this mutex where it cannot see the lock
  // taken (a callback run by the owner of the lock). Checks nothing at run time.
  void assert_held() const ABSL_ASSERT_EXCLUSIVE_LOCK() {}

 private:
  friend class CondVar;
  std::mutex mutex_;
};

// Holds `mu` for its scope.
class ABSL_SCOPED_LOCKABLE MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ABSL_EXCLUSIVE_LOCK_FUNCTION(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() ABSL_UNLOCK_FUNCTION() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// A condition variable over `Mutex` (std::condition_variable underneath). Each wait releases
// `mu` while it sleeps and holds it again when it returns; the caller holds `mu` throughout as
// far as the analysis is concerned. Wakes may be spurious: wait in a loop over the condition.
class CondVar {
 public:
  void wait(Mutex& mu) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    std::unique_lock<std::mutex> lock(mu.mutex_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  // False when `deadline` passed.
  template <class Clock, class Duration>
  bool wait_until(Mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    std::unique_lock<std::mutex> lock(mu.mutex_, std::adopt_lock);
    bool woken = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return woken;
  }
  template <class Rep, class Period>
  bool wait_for(Mutex& mu, const std::chrono::duration<Rep, Period>& timeout)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    return wait_until(mu, std::chrono::steady_clock::now() + timeout);
  }
  void notify_one() { cv_.notify_one(); }
  void notify_all() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace zolva
