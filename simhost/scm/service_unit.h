#pragma once

// The systemd unit that stands for the installed Windows service on Linux.

#include <cstdint>
#include <optional>
#include <string>

namespace simhost {

// The folder of installed units: $ZOLVA_ROOT/etc/systemd/system (ZOLVA_ROOT is empty in
// production; tests point it at a temporary folder).
std::string unit_folder();
// unit_folder() + "/" + name + ".service".
std::string unit_path(const std::string& service_name);

// The program path of a Windows-style service command line: the text inside the leading
// quotation marks, or the whole text when it does not start with one. Empty when the
// quotation is not closed or text follows it (arguments are not supported).
std::string program_of_command_line(const std::string& command_line);

// True when `path` can be written into a unit: absolute, non-empty, valid UTF-8, and free
// of control characters (below 0x20 and 0x7F).
bool unit_path_acceptable(const std::string& path);

// `path` as one quoted ExecStart word: inside double quotation marks, with backslash and
// quotation mark escaped by a backslash, and systemd's specifier and variable signs doubled
// ("%" as "%%", "$" as "$$"). The path must be acceptable.
std::string quote_exec_path(const std::string& path);

// The unit text: Type=notify, ExecStart the quoted program, TimeoutStopSec from the stop
// timeout in seconds, no restart.
std::string unit_text(const std::string& display_name, const std::string& program,
                      uint32_t timeout_stop_sec);

// The TimeoutStopSec of a unit text, when it has one.
std::optional<uint32_t> unit_timeout_stop_sec(const std::string& text);
// `text` with its TimeoutStopSec line set to `seconds` (added to [Service] when missing).
std::string with_timeout_stop_sec(const std::string& text, uint32_t seconds);

}  // namespace simhost
