#include "zolvactl/process_tuning.h"

#include <malloc.h>
#include <pthread.h>

namespace zolvactl {

void TuneProcess() {
  // One malloc arena for every thread: the tool's threads (gRPC's, the process check) are
  // short-lived and hardly allocate, and each arena of its own costs a mapping and its
  // trimming at the thread's first allocation, a measurable part of a run.
  mallopt(M_ARENA_MAX, 1);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Threads that ask for no stack size (gRPC's) get 1 MiB, the size threads have on
  // Windows, instead of the 8 MiB of the stack limit: a millisecond of the run for mapping
  // and unmapping them. The sanitizers' larger frames keep the default.
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) == 0) {
    if (pthread_attr_setstacksize(&attr, 1u << 20) == 0) pthread_setattr_default_np(&attr);
    pthread_attr_destroy(&attr);
  }
#endif
}

}  // namespace zolvactl
