#include "zolvaserver/base/task_group.h"

namespace zolva {

void TaskGroup::add(AsyncTask::Body body) {
  MutexLock lock(mutex_);
  // The task is built in its list node, so its thread never sees it move. If the thread
  // cannot be started, emplace_back throws and the list stays as it was.
  tasks_.emplace_back(std::move(body));
}

ErrnoResult TaskGroup::wait() {
  MutexLock lock(mutex_);
  ErrnoResult kept = 0;
  for (AsyncTask& task : tasks_) {
    const ErrnoResult result = task.get();
    if (result != 0) kept = result;
    task.join();
  }
  tasks_.clear();
  return kept;
}

}  // namespace zolva
