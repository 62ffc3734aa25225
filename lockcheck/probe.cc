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

// The lock private, named through an accessor the analysis resolves (ABSL_LOCK_RETURNED): a
// contract written as `g.mu()` is the contract on `g.mu_`.
class Guarded {
 public:
  zolva::Mutex& mu() const ABSL_LOCK_RETURNED(mu_) { return mu_; }
  void bump() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { ++count_; }
  int count() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return count_; }

 private:
  mutable zolva::Mutex mu_;
  int count_ ABSL_GUARDED_BY(mu_) = 0;
};

void bump_guarded(Guarded& g) ABSL_EXCLUSIVE_LOCKS_REQUIRED(g.mu()) {
  g.bump();
}

int kept_guarded(Guarded& g) {
  zolva::MutexLock lock(g.mu());
  bump_guarded(g);
  return g.count();
}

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
  // expected-error@+1 {{reading variable 'count' requires holding mutex 'c.mu'}}
  return c.count;
}

void write_unlocked(Counter& c) {
  // expected-error@+1 {{writing variable 'count' requires holding mutex 'c.mu' exclusively}}
  c.count = 1;
}

void call_unlocked(Counter& c) {
  // expected-error@+1 {{calling function 'bump' requires holding mutex 'c.mu' exclusively}}
  c.bump();
}

int read_after_unlock(Counter& c) {
  zolva::MutexLock lock(c.mu);
  c.mu.unlock();
  // expected-error@+1 {{reading variable 'count' requires holding mutex 'c.mu'}}
  int seen = c.count;
  c.mu.lock();
  return seen;
}

void wait_unlocked(Counter& c) {
  // expected-error@+1 {{calling function 'wait' requires holding mutex 'c.mu' exclusively}}
  c.changed.wait(c.mu);
}

void lock_twice(Counter& c) {
  // expected-note@+1 {{mutex acquired here}}
  zolva::MutexLock lock(c.mu);
  // expected-error@+1 {{acquiring mutex 'c.mu' that is already held}}
  zolva::MutexLock again(c.mu);
}

void left_locked(Counter& c) {
  // expected-note@+1 {{mutex acquired here}}
  c.mu.lock();
  // expected-error@+1 {{mutex 'c.mu' is still held at the end of function}}
}

void accessor_unlocked(Guarded& g) {
  // expected-error@+1 {{function 'bump_guarded' requires holding mutex 'g.mu_' exclusively}}
  bump_guarded(g);
}

int accessor_after_unlock(Guarded& g) {
  zolva::MutexLock lock(g.mu());
  g.mu().unlock();
  // expected-error@+1 {{calling function 'count' requires holding mutex 'g.mu_'}}
  int seen = g.count();
  g.mu().lock();
  return seen;
}
