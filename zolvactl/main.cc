// zolvactl: the administrator's command-line tool of the RAID service.
#include <absl/synchronization/mutex.h>
#include <google/protobuf/stubs/common.h>
#include <grpc/support/log.h>
#include <malloc.h>
#include <pthread.h>

#include <string>
#include <vector>

#include "zolvactl/cmd/root/root.h"
#include "zolvactl/log/zvlog.h"

namespace {

// gRPC's own diagnostics go to the file log: standard error is an interface.
void grpc_log_to_file(gpr_log_func_args* args) {
  if (auto logger = zolvactl::zvlog::File()) {
    logger->debug("grpc {}:{}: {}", args->file, args->line, args->message);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // One malloc arena for every thread: the tool's threads (gRPC's, the process check) are
  // short-lived and hardly allocate, and each arena of its own costs a mapping and its
  // trimming at the thread's first allocation, a measurable part of a run.
  mallopt(M_ARENA_MAX, 1);
  // Debian's abseil builds its mutexes with deadlock detection on: a graph update at every
  // lock, a measurable part of the tool's start (gRPC locks a great deal while it starts).
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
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
  GOOGLE_PROTOBUF_VERIFY_VERSION;
  zolvactl::zvlog::New();
  gpr_set_log_function(grpc_log_to_file);
  std::vector<std::string> args(argv, argv + argc);
  auto root = zolvactl::cmd::NewRootCmd();
  zolvactl::cmd::Execute(*root, args);
}
