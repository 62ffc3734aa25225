#pragma once
// The process-wide cleaner and single-instance lock. The program entry sets both before it
// chooses its mode; the subsystems register their last undo actions on the cleaner and create
// their process-wide instances under the lock.
#include <atomic>
#include <mutex>

#include "zolvaserver/base/shutdown_cleaner.h"

namespace zolva {

// Cleared by the process cleaner's first undo action, which runs last.
extern std::atomic<ShutdownCleaner*> process_cleaner;
extern std::atomic<std::recursive_mutex*> instance_lock;

// The single-instance lock the accessors hold while they create their instance:
// *instance_lock, or a process-wide fallback while the program entry has not set one
// (unit tests, tools linking the library).
std::recursive_mutex& single_instance_lock();
// Appends `action` to the process cleaner; false (nothing registered) when there is none.
bool add_to_process_cleaner(ShutdownCleaner::Action action);

}  // namespace zolva
