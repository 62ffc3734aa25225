#include "zolvaserver/host/server_logging.h"

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <memory>
#include <vector>

#include "simhost/w32/w32.h"
#include "zolvaserver/platform/files.h"

namespace zolva {

bool setup_server_logging(const std::string& log_file) {
  auto console = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  std::shared_ptr<spdlog::sinks::rotating_file_sink_mt> file;
  std::string failure;
  const int kind = log_file.empty() ? 0 : check_regular_native_file(log_file, UINT64_MAX);
  if (log_file.empty()) {
    failure = "no log folder";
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
  if (!file)
    spdlog::warn("Cannot open log file {}: {}; logging to the console only",
                 log_file.empty() ? std::string("zolva_server.log") : log_file, failure);
  return file != nullptr;
}

void shutdown_server_logging() {
  spdlog::shutdown();
}

}  // namespace zolva
