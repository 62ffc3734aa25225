#pragma once

#include <functional>
#include <list>

#include "zolvaserver/base/mutex.h"

namespace zolva {

// An undo list: actions run once, the most recently registered first.
//
// The cleaner's mutex guards only the list: the actions run without it, so an action may take
// a lock under which another thread registers an action (the single instances' resets take
// the instance lock, under which a first GetInstance registers its reset). An action
// registered while run() runs is run by it too, after those registered before.
class ShutdownCleaner {
 public:
  using Action = std::function<void()>;

  ShutdownCleaner() = default;
  // Runs what is still listed. An exception of an action is logged here, never thrown.
  ~ShutdownCleaner();

  ShutdownCleaner(const ShutdownCleaner&) = delete;
  ShutdownCleaner& operator=(const ShutdownCleaner&) = delete;

  // Puts the action at the front, ahead of every action registered earlier. Throws
  // std::length_error when the list cannot grow.
  void add(Action action);

  // Runs every action, last registered first, and empties the list. An action that throws
  // (an empty slot throws std::bad_function_call) does not stop the others: every action
  // runs, the list is emptied, and then the first exception is rethrown.
  void run();

  // Empties the list without running anything.
  void clear();

 private:
  Mutex mutex_;
  std::list<Action> actions_ ABSL_GUARDED_BY(mutex_);  // newest at the front
};

}  // namespace zolva
