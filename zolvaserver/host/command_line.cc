/*
 * Turns the argument list into a run mode and reads the numeric settings kept in environment
 * variables. The port, the pre-shutdown step and the shutdown grace go through one lenient integer
 * parser, which gives 0 for text without leading digits. The time settings replace an out-of-range
 * number with their default, while a port is handed on as parsed, without a range check.
 */
#include "zolvaserver/host/command_line.h"

#include <cctype>
#include <cstdlib>
#include <limits>

#include "zolvaserver/host/api_server.h"
#include "zolvaserver/host/host_state.h"

namespace zolva {

namespace {

std::string lower(const std::string& text) {
  std::string out = text;
  // The cast to unsigned char matters: tolower is undefined for negative values other than EOF.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

ServerMode choose_mode(const std::vector<std::string>& args) {
  if (args.empty()) return ServerMode::kDispatcher;
  const std::string first = lower(args[0]);
  if (first == "install") return ServerMode::kInstall;
  if (first == "uninstall") return ServerMode::kUninstall;
  if (first == "-v") return ServerMode::kVersion;
  if (first == "debug") return ServerMode::kConsole;
  // A "-p" without a value falls through to kUsage; arguments beyond those looked at are ignored.
  if (first == "-p" && args.size() >= 2) return ServerMode::kPort;
  if (first == "--help") return ServerMode::kHelp;
  return ServerMode::kUsage;
}

const char* usage_text() {
  return "usage: zolva_server [install | uninstall | -v | debug | -p PORT]\n"
         "  (none)     run as the service, started by the service control manager\n"
         "  install    install the service\n"
         "  uninstall  remove the service\n"
         "  -v         print the version\n"
         "  debug      run in the console (Ctrl-C stops it)\n"
         "  -p PORT    run as the service, with the management API on PORT\n";
}

// Reads the leading number and ignores what follows: "12ab" gives 12, "abc" gives 0.
int32_t parse_port_argument(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t value = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    value = value * 10 + (text[i] - '0');
    // Stopping here keeps the 64-bit value from overflowing on long input: "99999999999" stops at
    // 9999999999 and is clamped to 2147483647. The extra 1 lets "-2147483648" through exactly.
    if (value > int64_t{std::numeric_limits<int32_t>::max()} + 1) break;
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

int32_t default_api_port() {
  const char* env = std::getenv("ZOLVA_API_PORT");
  if (env == nullptr || *env == '\0') return kDefaultApiPort;
  // A word gives 0 here, not the default port.
  return parse_port_argument(env);
}

std::chrono::milliseconds preshutdown_step_from_env() {
  constexpr std::chrono::milliseconds kDefault{1000};
  const char* env = std::getenv("ZOLVA_PRESHUTDOWN_STEP_MS");
  if (env == nullptr || *env == '\0') return kDefault;
  const int32_t ms = parse_port_argument(env);
  // The lower bound also sends unparsable text, read as 0, to the default.
  if (ms < 1 || ms > 1000) return kDefault;
  return std::chrono::milliseconds(ms);
}

std::chrono::seconds shutdown_grace_from_env() {
  const char* env = std::getenv("ZOLVA_SHUTDOWN_GRACE_S");
  if (env == nullptr || *env == '\0') return kServerShutdownGrace;
  const int32_t s = parse_port_argument(env);
  if (s < 1 || s > 600) return kServerShutdownGrace;
  return std::chrono::seconds(s);
}

std::chrono::milliseconds init_settle_from_env() {
  constexpr std::chrono::milliseconds kDefault{1000};
  const char* env = std::getenv("ZOLVA_INIT_SETTLE_MS");
  if (env == nullptr || *env == '\0') return kDefault;
  // 0 is a setting of its own here: only digits count, so a word is not taken for 0.
  int32_t ms = 0;
  for (const char* c = env; *c != '\0'; ++c) {
    // At most four characters are accepted, so ms cannot overflow: "0500" is 500, but "00500"
    // gives the default.
    if (*c < '0' || *c > '9' || c - env >= 4) return kDefault;
    ms = ms * 10 + (*c - '0');
  }
  if (ms > 1000) return kDefault;
  return std::chrono::milliseconds(ms);
}

}  // namespace zolva
