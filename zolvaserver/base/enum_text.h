#pragma once

#include <cstdint>
#include <string>

// Conversions between the zvapi enums and the texts the service writes into logs, events
// and replies, and reads back from description files and edit requests. The texts are
// interface texts: parsers accept exactly the spellings listed in enum_text.cc. Every
// function is stateless and may run on any thread.

namespace zolva {

// Enum to text; values outside the enum give the "unknown" text of each table.
std::string dg_mode_to_string(int32_t mode);         // DriveGroupMode; else "UNKNOWN"
const char* dg_state_text(int32_t state);            // "offline", "optimal", ... "unknown"
std::string dg_state_to_string(int32_t state);       // the same as a string
std::string pd_state_to_string(int32_t state);       // PhysicalDriveState; else "unknown"
std::string pd_type_to_string(int32_t type);         // PhysicalDriveType; else "UNKNOWN"
std::string rebuild_speed_to_string(int32_t speed);  // RebuildSpeed; else "(null)"
std::string led_pattern_to_string(int32_t pattern);  // LedPattern; else "unknown"
std::string led_state_to_string(int32_t state);      // LedState; else "UNKNOWN"
std::string led_type_to_string(int32_t type);        // LedType; else "UNKNOWN"

// Text to enum.
int32_t event_severity_from_string(const std::string& text);  // exact; else 10 (info)
int32_t led_pattern_from_string(const std::string& text);     // any case; else LP_NORMAL
int32_t led_state_from_string(const std::string& text);       // listed spellings; else LS_OFF
int32_t led_type_from_string(const std::string& text);        // any case; else LT_UNKNOWN
int32_t pd_marker_from_string(const std::string& text);       // any case; else PDM_UNKNOWN

// State predicates.
bool dg_state_is_up(int32_t state);
bool pd_state_is_active(int32_t state);
bool pd_state_has_metadata(int32_t state);  // the states whose drives carry a config copy

}  // namespace zolva
