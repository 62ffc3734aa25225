/*
 * Holds the two process-wide pointers, null at start, and covers the null case: the lock accessor
 * returns its fallback, and registration is refused.
 */
#include "zolvaserver/base/process_cleaner.h"

namespace zolva {

std::atomic<ShutdownCleaner*> process_cleaner{nullptr};
std::atomic<std::recursive_mutex*> instance_lock{nullptr};

std::recursive_mutex& single_instance_lock() {
  static std::recursive_mutex fallback;
  // Callers before and after the pointer is set get different locks, which do not exclude each
  // other.
  std::recursive_mutex* lock = instance_lock.load();
  return lock != nullptr ? *lock : fallback;
}

bool add_to_process_cleaner(ShutdownCleaner::Action action) {
  ShutdownCleaner* cleaner = process_cleaner.load();
  if (cleaner == nullptr) return false;
  cleaner->add(std::move(action));
  return true;
}

}  // namespace zolva
