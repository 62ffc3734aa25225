// zolvactl: the administrator's command-line tool of the RAID service.
#include <google/protobuf/stubs/common.h>
#include <grpc/support/log.h>
#include <malloc.h>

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
  GOOGLE_PROTOBUF_VERIFY_VERSION;
  zolvactl::zvlog::New();
  gpr_set_log_function(grpc_log_to_file);
  std::vector<std::string> args(argv, argv + argc);
  auto root = zolvactl::cmd::NewRootCmd();
  zolvactl::cmd::Execute(*root, args);
}
