#pragma once

// The command line of zolva_server: its first argument picks the mode (compared without regard
// to case); "-p" takes the API port from the second. Later arguments are never read. "--help"
// asks for the usage; any other first argument that names no mode gets it with a failed exit.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace zolva {

enum class ServerMode {
  kDispatcher,  // none: hand over to the service dispatcher
  kInstall,     // "install"
  kUninstall,   // "uninstall"
  kVersion,     // "-v"
  kConsole,     // "debug"
  kPort,        // "-p" PORT: set api_port, then the dispatcher
  kHelp,        // "--help": the usage on standard output, exit status 0
  kUsage,       // anything else ("-p" without a port too): the usage, exit status 2
};

// The usage text of the modes above, ending with a line end.
const char* usage_text();

// `args` are the arguments after the program name.
ServerMode choose_mode(const std::vector<std::string>& args);

// The decimal integer at the start of `text`: leading blanks skipped, an optional sign, digits
// up to the first other character; 0 without digits. Saturates at the int32 range.
int32_t parse_port_argument(const std::string& text);

// The default API port: ZOLVA_API_PORT when it is set to a number (development and tests,
// since console mode takes no port from the command line), else 50056.
int32_t default_api_port();

// The pause between two pre-shutdown progress reports: ZOLVA_PRESHUTDOWN_STEP_MS when it is
// set to a number from 1 to 1000 (tests), else 1000 ms.
std::chrono::milliseconds preshutdown_step_from_env();

// How long a stop lets the API calls in progress run: ZOLVA_SHUTDOWN_GRACE_S when it is set to
// a number from 1 to 600 (tests, which make it long to show what does not wait for it), else
// kServerShutdownGrace.
std::chrono::seconds shutdown_grace_from_env();

// The initialisation's pause before it starts the drives: ZOLVA_INIT_SETTLE_MS when it is set to
// a number from 0 to 1000 written in digits only (tests, whose simulated devices need no
// settling), else 1000 ms.
std::chrono::milliseconds init_settle_from_env();

}  // namespace zolva
