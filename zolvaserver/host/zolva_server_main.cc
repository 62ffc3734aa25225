// zolva_server: the management service. The first argument picks the mode: none (the service
// dispatcher), "install", "uninstall", "-v", "debug" (console mode) or "-p PORT" (the
// dispatcher with that API port); "--help" gets the usage on standard output, anything else on
// standard error with exit status 2.

#include <absl/synchronization/mutex.h>
#include <google/protobuf/stubs/common.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "scm/dispatcher.h"
#include "scm/scm.h"
#include "w32/w32.h"
#include "zolvaserver/base/build_version.h"
#include "zolvaserver/host/command_line.h"
#include "zolvaserver/host/host_state.h"
#include "zolvaserver/host/run_server.h"
#include "zolvaserver/host/server_logging.h"
#include "zolvaserver/host/service_control.h"
#include "zolvaserver/platform/files.h"
#include "zolvaserver/platform/paths.h"
#include "zolvaserver/platform/stdout_redirect.h"

namespace {

// Built during static initialisation, before main, whatever the command line.
zolva::StdoutRedirect stdout_redirect;

int run_console_mode() {
  if (!w32::SetConsoleCtrlHandler(zolva::ConsoleCtrlHandler, w32::TRUE)) {
    spdlog::error("Failed to set control handler");
    return 1;
  }
  zolva::console_mode = true;
  zolva::service_state = w32::SERVICE_START_PENDING;
  const int32_t result = zolva::RunServer();
  w32::SetConsoleCtrlHandler(zolva::ConsoleCtrlHandler, w32::FALSE);
  return result;
}

int run_mode(zolva::ServerMode mode, const std::vector<std::string>& args) {
  switch (mode) {
    // A failure has logged its reason; the exit status tells a script that it failed.
    case zolva::ServerMode::kInstall:
      if (!zolva::InstallService()) return 1;
      spdlog::info("Zolva service installed");
      return 0;
    case zolva::ServerMode::kUninstall:
      if (!zolva::UninstallService()) return 1;
      spdlog::info("Zolva service uninstalled");
      return 0;
    case zolva::ServerMode::kVersion:
      std::printf("%s\n", zolva::build_version);
      std::fflush(stdout);
      return 0;
    case zolva::ServerMode::kConsole:
      return run_console_mode();
    case zolva::ServerMode::kPort:
      zolva::api_port = zolva::parse_port_argument(args[1]);
      return zolva::RunServiceDispatcher();
    case zolva::ServerMode::kHelp:  // asked for: the whole answer, and a success
      std::fputs(zolva::usage_text(), stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    case zolva::ServerMode::kUsage:
      std::fputs(zolva::usage_text(), stderr);
      return 2;
    case zolva::ServerMode::kDispatcher:
      break;
  }
  return zolva::RunServiceDispatcher();
}

}  // namespace

int main(int argc, char** argv) {
  // Debian's abseil is built with its mutex deadlock detection on: every lock the RPC library
  // takes would update one process-wide lock graph under a global lock. Off before any thread.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  // Controls arrive as signals read by the control thread: blocked before any thread exists.
  simhost::block_control_signals();
  simhost::ignore_broken_pipes();
  GOOGLE_PROTOBUF_VERIFY_VERSION;

  const std::vector<std::string> args(argv + 1, argv + argc);
  const zolva::ServerMode mode = zolva::choose_mode(args);
  // The usage asked for is answered before the logging starts: no start-up line before it.
  if (mode == zolva::ServerMode::kHelp) return run_mode(mode, args);

  auto* cleaner = new (std::nothrow) zolva::ShutdownCleaner();
  if (cleaner == nullptr) {
    std::fputs("Failed to allocate shutdown cleaner\n", stderr);
    return -12;
  }
  std::recursive_mutex instance_mutex;
  zolva::process_cleaner = cleaner;
  zolva::instance_lock = &instance_mutex;
  zolva::api_port = zolva::default_api_port();
  zolva::set_preshutdown_step(zolva::preshutdown_step_from_env());
  cleaner->add([] {  // A
    zolva::process_cleaner = nullptr;
    zolva::instance_lock = nullptr;
  });
  // The logs hold device identities and callers' PIDs: administrators only read them (a
  // folder of its own, so that files the rotation makes anew are covered too). A machine where
  // nothing made the folder yet gets it here, restricted before the log file is opened in it.
  std::string log_dir = zolva::get_log_dir();
  if (!log_dir.empty() && log_dir.back() == '\\') log_dir.pop_back();
  const zolva::PrivateFolder folder =
      log_dir.empty() ? zolva::PrivateFolder{} : zolva::make_private_folder(log_dir);
  // The version and the usage are the answer of their modes: the log's console lines go aside.
  zolva::setup_server_logging(
      w32::native_path(zolva::get_server_log_path()),
      mode == zolva::ServerMode::kVersion || mode == zolva::ServerMode::kUsage);
  if (folder.failed == zolva::PrivateFolder::kCreate)
    spdlog::warn("Cannot create the log folder {}: {}", log_dir, folder.error);
  else if (folder.failed == zolva::PrivateFolder::kRestrict)
    spdlog::warn("Cannot restrict the log folder {} to administrators: {}", log_dir, folder.error);
  cleaner->add([] { zolva::shutdown_server_logging(); });  // B
  spdlog::error("========ZolvaServer startup!========");

  zolva::ZolvaServerBody body;
  zolva::set_service_body(&body);
  const int result = run_mode(mode, args);
  zolva::set_service_body(nullptr);
  delete cleaner;  // the single instances' resets, then B, then A
  return result;
}
