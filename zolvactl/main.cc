// zolvactl: the administrator's command-line tool of the RAID service.
#include <absl/synchronization/mutex.h>
#include <google/protobuf/stubs/common.h>
#include <grpc/support/log.h>

#include <string>
#include <vector>

#include "zolvactl/cmd/root/root.h"
#include "zolvactl/log/zvlog.h"
#include "zolvactl/process_tuning.h"

namespace {

// gRPC's own diagnostics go to the file log: standard error is an interface.
void grpc_log_to_file(gpr_log_func_args* args) {
  if (auto logger = zolvactl::zvlog::File()) {
    logger->debug("grpc {}:{}: {}", args->file, args->line, args->message);
  }
}

}  // namespace

int main(int argc, char** argv) {
  zolvactl::TuneProcess();
  // Debian's abseil builds its mutexes with deadlock detection on: a graph update at every
  // lock, a measurable part of the tool's start (gRPC locks a great deal while it starts).
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  GOOGLE_PROTOBUF_VERIFY_VERSION;
  zolvactl::zvlog::New();
  gpr_set_log_function(grpc_log_to_file);
  std::vector<std::string> args(argv, argv + argc);
  auto root = zolvactl::cmd::NewRootCmd();
  zolvactl::cmd::Execute(*root, args);
}
