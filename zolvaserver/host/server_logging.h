#pragma once

// The service's logger "zolva_server": plain standard output at info and above, and the
// rotating file logs\zolva_server.log (100 MiB, 7 kept, no rotation at open) at debug; global
// level debug, flush at info and every 3 seconds; it becomes spdlog's default logger.

#include <string>

namespace zolva {

inline constexpr size_t kServerLogFileSize = 104857600;
inline constexpr size_t kServerLogFiles = 7;

// Sets the logger up over the file at `log_file` (a Linux path; empty: console only). When the
// file cannot be opened the logger keeps the console sink alone and says so once at warning
// level. The console sink writes to standard error instead of standard output when
// `console_on_stderr` (the modes whose standard output is their answer: the version, the
// usage). Returns whether the file sink is in place.
bool setup_server_logging(const std::string& log_file, bool console_on_stderr = false);

// The last error that the protobuf runtime logged on the calling thread since the last take
// (a request field that is not UTF-8, named by its full name), taken; empty when none.
std::string take_protobuf_error();

// Stops the periodic flush and drops every registered logger (the default one included).
void shutdown_server_logging();

}  // namespace zolva
