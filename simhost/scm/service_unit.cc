/*
 * Locates, writes and edits the systemd unit text that describes a service. A command line is
 * first reduced to a program path and checked, then quoted into a new unit; later changes rewrite
 * only the stop timeout and keep the other lines. Apart from reading one environment variable for
 * the folder, the functions work purely on strings and leave file access to their callers.
 */
#include "simhost/scm/service_unit.h"

#include <cstdlib>
#include <sstream>

namespace simhost {

namespace {

// Walks the string one sequence at a time; `n` is the number of continuation bytes that the lead
// byte calls for.
bool valid_utf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n;
    if (c < 0x80)
      n = 0;
    else if ((c & 0xE0) == 0xC0 && c >= 0xC2)
      n = 1;
    else if ((c & 0xF0) == 0xE0)
      n = 2;
    else if ((c & 0xF8) == 0xF0 && c <= 0xF4)
      n = 3;
    else
      return false;
    // For the two bytes E2 82, i is 0 and n is 2, so 2 >= 2 rejects the string before the loop
    // reads past its end.
    if (i + n >= s.size()) return false;  // truncated sequence
    for (size_t k = 1; k <= n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n + 1;
  }
  return true;
}

}  // namespace

// ZOLVA_ROOT is put in front of the folder; when it is unset the result is /etc/systemd/system.
std::string unit_folder() {
  const char* root = std::getenv("ZOLVA_ROOT");
  return std::string(root != nullptr ? root : "") + "/etc/systemd/system";
}

std::string unit_path(const std::string& service_name) {
  return unit_folder() + "/" + service_name + ".service";
}

// An unquoted line is taken whole, spaces included. Bad quoting gives an empty string, which
// unit_path_acceptable refuses.
std::string program_of_command_line(const std::string& command_line) {
  if (command_line.empty() || command_line[0] != '"') return command_line;
  const size_t close = command_line.find('"', 1);
  if (close == std::string::npos || close + 1 != command_line.size()) return {};
  return command_line.substr(1, close - 1);
}

bool unit_path_acceptable(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  for (char ch : path) {
    const unsigned char c = static_cast<unsigned char>(ch);
    // A control character such as a newline would break the one-line settings of the unit.
    if (c < 0x20 || c == 0x7F) return false;
  }
  return valid_utf8(path);
}

// Doubles the characters that systemd would expand and escapes quotes and backslashes: /opt/a%b$c
// becomes "/opt/a%%b$$c".
std::string quote_exec_path(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    switch (c) {
      case '\\':
      case '"':
        out += '\\';
        out += c;
        break;
      case '%':
        out += "%%";
        break;
      case '$':
        out += "$$";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

// The display name is inserted unescaped, so the caller must have ruled out line breaks.
std::string unit_text(const std::string& display_name, const std::string& program,
                      uint32_t timeout_stop_sec) {
  std::string text;
  text += "[Unit]\n";
  text += "Description=" + display_name + "\n";
  text += "\n[Service]\n";
  // With this type systemd treats the start as complete once READY=1 arrives, which the Linux
  // backend sends for the running state.
  text += "Type=notify\n";
  text += "ExecStart=" + quote_exec_path(program) + "\n";
  text += "TimeoutStopSec=" + std::to_string(timeout_stop_sec) + "\n";
  text += "Restart=no\n";
  text += "\n[Install]\n";
  text += "WantedBy=multi-user.target\n";
  return text;
}

std::optional<uint32_t> unit_timeout_stop_sec(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const std::string key = "TimeoutStopSec=";
    if (line.rfind(key, 0) != 0) continue;
    const std::string value = line.substr(key.size());
    // A value with a unit or a word, such as "2min", counts as no value, as does an empty one.
    if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) return {};
    return static_cast<uint32_t>(std::stoul(value));
  }
  return {};
}

// Replaces the first timeout line and drops further ones. Without such a line or a [Service]
// header, the settings stay as they were.
std::string with_timeout_stop_sec(const std::string& text, uint32_t seconds) {
  const std::string line = "TimeoutStopSec=" + std::to_string(seconds);
  std::istringstream in(text);
  std::string out, current;
  bool done = false;
  while (std::getline(in, current)) {
    if (current.rfind("TimeoutStopSec=", 0) == 0) {
      if (!done) out += line + "\n";
      done = true;
      continue;
    }
    // Each line is written back with a newline, so a last line that had none gains one.
    out += current + "\n";
    if (!done && current == "[Service]") {
      // Placed right after the section header when the unit has none yet; a later
      // TimeoutStopSec line (if any) is then dropped above.
      const bool has = text.find("\nTimeoutStopSec=") != std::string::npos;
      if (!has) {
        out += line + "\n";
        done = true;
      }
    }
  }
  return out;
}

}  // namespace simhost
