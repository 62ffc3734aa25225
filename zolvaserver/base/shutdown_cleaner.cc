/*
 * Runs undo actions in batches: run() takes the whole list under the mutex, calls the actions
 * without it, and repeats until nothing new was added.
 */
#include "zolvaserver/base/shutdown_cleaner.h"

#include <spdlog/spdlog.h>

#include <exception>

namespace zolva {

ShutdownCleaner::~ShutdownCleaner() {
  try {
    // An exception leaving a destructor would end the process, so both handlers stop it here.
    run();
  } catch (const std::exception& e) {
    spdlog::error("Shutdown action failed: {}", e.what());
  } catch (...) {
    spdlog::error("Shutdown action failed with an unknown exception");
  }
}

void ShutdownCleaner::add(Action action) {
  MutexLock lock(mutex_);
  actions_.push_front(std::move(action));
}

void ShutdownCleaner::run() {
  std::exception_ptr first_failure;
  for (;;) {
    std::list<Action> batch;
    {
      MutexLock lock(mutex_);
      batch.swap(actions_);
    }
    // An action that registers another each time it runs would keep this loop from ending.
    if (batch.empty()) break;
    for (Action& action : batch) {
      try {
        action();
      } catch (...) {
        if (!first_failure) first_failure = std::current_exception();
      }
    }
  }
  if (first_failure) std::rethrow_exception(first_failure);
}

void ShutdownCleaner::clear() {
  MutexLock lock(mutex_);
  actions_.clear();
}

}  // namespace zolva
