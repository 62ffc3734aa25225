#include "zolvaserver/host/server_logging.h"

#include <google/protobuf/stubs/logging.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "w32/w32.h"
#include "zolvaserver/platform/files.h"

namespace zolva {
namespace {

// The protobuf runtime's own lines (a request field that is not UTF-8, named by its full name)
// join the service's log instead of bypassing it on standard error.
google::protobuf::LogHandler* protobuf_default_handler = nullptr;
bool protobuf_handler_installed = false;
// The last error the runtime logged on this thread: a request that cannot be parsed is parsed
// on the thread that then answers it.
thread_local std::string protobuf_last_error;

void protobuf_to_log(google::protobuf::LogLevel level, const char*, int,
                     const std::string& message) {
  if (level >= google::protobuf::LOGLEVEL_ERROR) protobuf_last_error = message;
  switch (level) {
    case google::protobuf::LOGLEVEL_INFO:
      spdlog::info("protobuf: {}", message);
      break;
    case google::protobuf::LOGLEVEL_WARNING:
      spdlog::warn("protobuf: {}", message);
      break;
    default:
      spdlog::error("protobuf: {}", message);
      break;
  }
}

}  // namespace

bool setup_server_logging(const std::string& log_file, bool console_on_stderr) {
  spdlog::sink_ptr console;
  if (console_on_stderr) {
    console = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  } else {
    console = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  }
  std::shared_ptr<spdlog::sinks::rotating_file_sink_mt> file;
  std::string failure;
  const WinResult kind = log_file.empty() ? 0 : check_regular_native_file(log_file, UINT64_MAX);
  if (log_file.empty()) {
    failure = "no log folder";
  } else if (kind == -static_cast<int>(w32::ERROR_ACCESS_DENIED)) {
    // The folder cannot be searched by this process: the name is not known to be anything else.
    failure = "Permission denied";
  } else if (kind != 0 && kind != -static_cast<int>(w32::ERROR_FILE_NOT_FOUND)) {
    // A pipe at the name would hold the start at the open; a device would take the log.
    failure = "not a regular file";
  } else {
    try {
      file = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(log_file, kServerLogFileSize,
                                                                    kServerLogFiles, false);
    } catch (const spdlog::spdlog_ex& e) {
      failure = e.what();
    }
  }
  std::vector<spdlog::sink_ptr> sinks{console};
  if (file) sinks.push_back(file);
  auto logger = std::make_shared<spdlog::logger>("zolva_server", sinks.begin(), sinks.end());
  console->set_level(spdlog::level::info);
  if (file) file->set_level(spdlog::level::debug);
  // initialize_logger copies the registry's levels into the logger: set them first.
  spdlog::set_level(spdlog::level::debug);
  spdlog::flush_on(spdlog::level::info);
  spdlog::flush_every(std::chrono::seconds(3));
  spdlog::drop("zolva_server");
  spdlog::initialize_logger(logger);
  spdlog::set_default_logger(logger);
  google::protobuf::LogHandler* before = google::protobuf::SetLogHandler(&protobuf_to_log);
  if (!protobuf_handler_installed) protobuf_default_handler = before;
  protobuf_handler_installed = true;
  if (!file)
    spdlog::warn("Cannot open log file {}: {}; logging to the console only",
                 log_file.empty() ? std::string("zolva_server.log") : log_file, failure);
  return file != nullptr;
}

std::string take_protobuf_error() {
  return std::exchange(protobuf_last_error, std::string());
}

void shutdown_server_logging() {
  if (protobuf_handler_installed) google::protobuf::SetLogHandler(protobuf_default_handler);
  protobuf_handler_installed = false;
  spdlog::shutdown();
}

}  // namespace zolva
