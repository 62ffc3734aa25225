#pragma once

#include <list>

#include "zolvaserver/base/async_task.h"
#include "zolvaserver/base/mutex.h"

namespace zolva {

// Runs short jobs in parallel, one thread per job, and collects their results.
//
// The group mutex guards the list only and is held for the whole of wait(): an add() from
// another thread waits until the running wait() is over. A job must never call add() or
// wait() on its own group, and does its own locking for whatever it shares with the
// other jobs.
class TaskGroup {
 public:
  TaskGroup() = default;
  // Joins whatever was added and not waited for.
  ~TaskGroup() { wait(); }

  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts the job at once and appends it. Throws std::system_error when the thread cannot
  // be started; the jobs added before keep running and are collected by a later wait().
  void add(AsyncTask::Body body);

  // Waits for and joins every job, in the order added. Returns 0 when every job returned
  // 0, else the result of the last job (in the order added) whose result was not 0. The
  // group is empty afterwards and can be reused.
  ErrnoResult wait();

 private:
  Mutex mutex_;
  std::list<AsyncTask> tasks_ ABSL_GUARDED_BY(mutex_);  // node-based: addresses never change
};

}  // namespace zolva
