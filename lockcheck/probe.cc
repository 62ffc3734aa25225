// The lock check's probe: a class with a guarded member, used correctly (`kept`) and breaking
// one contract per function after it. Each break carries the diagnostic the check must give
// (clang's -verify notation); probe.cmake compiles the file as the lock check compiles the
// product and fails on a missing diagnostic, an unexpected one, or a file the check accepts.
#include "zolvaserver/base/mutex.h"

class Counter {
 public:
  void bump() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) { ++count; }

  zolva::Mutex mu;
  zolva::CondVar changed;
  int count ABSL_GUARDED_BY(mu) = 0;
};

int kept(Counter& c) {
  zolva::MutexLock lock(c.mu);
  c.bump();
  while (c.count == 0) c.changed.wait(c.mu);
  c.mu.unlock();
  c.mu.lock();
  if (!c.changed.wait_for(c.mu, std::chrono::milliseconds(1))) ++c.count;
  return c.count;
}

int read_unlocked(Counter& c) {
  return c.count;  // expected-error {{reading variable 'count' requires holding mutex 'c.mu'}}
}

void write_unlocked(Counter& c) {
  c.count = 1;  // expected-error {{writing variable 'count' requires holding mutex 'c.mu' exclusively}}
}

void call_unlocked(Counter& c) {
  c.bump();  // expected-error {{calling function 'bump' requires holding mutex 'c.mu' exclusively}}
}

int read_after_unlock(Counter& c) {
  zolva::MutexLock lock(c.mu);
  c.mu.unlock();
  int seen = c.count;  // expected-error {{reading variable 'count' requires holding mutex 'c.mu'}}
  c.mu.lock();
  return seen;
}

void wait_unlocked(Counter& c) {
  c.changed.wait(c.mu);  // expected-error {{calling function 'wait' requires holding mutex 'c.mu' exclusively}}
}

void lock_twice(Counter& c) {
  zolva::MutexLock lock(c.mu);  // expected-note {{mutex acquired here}}
  zolva::MutexLock again(c.mu);  // expected-error {{acquiring mutex 'c.mu' that is already held}}
}

void left_locked(Counter& c) {
  c.mu.lock();
}  // expected-error {{mutex 'c.mu' is still held at the end of function}}
// expected-note@-2 {{mutex acquired here}}
