/*
 * Swaps the default logger for one that writes level and text into stream_, and puts the previous
 * logger back on destruction.
 */
#include "zolvaserver/raid/log_capture.h"

#include <spdlog/sinks/ostream_sink.h>

namespace zolva {

LogCapture::LogCapture() : previous_(spdlog::default_logger()) {
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_st>(stream_);
  auto logger = std::make_shared<spdlog::logger>("capture", sink);
  logger->set_pattern("%l %v");
  logger->set_level(spdlog::level::debug);
  spdlog::set_default_logger(logger);
}

LogCapture::~LogCapture() {
  spdlog::set_default_logger(previous_);
}

}  // namespace zolva
