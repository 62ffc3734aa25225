// Event texts: the localisation file that the service also reads, and the
// filling of a message's ${name} placeholders with an event's values.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "zolvactl/utils/error.h"

namespace zolvactl::zvutils {

// The localisation file; a fixed Windows path, not derived from the Program
// Files folder of the machine.
extern const char* const kEventL10nPath;

// One entry of the localisation file.
struct ZolvaEvent {
  int64_t Code = 0;                             // "code"
  std::string Severity;                         // "severity"
  std::map<std::string, std::string> Messages;  // "messages", keyed by message version
};

using ZolvaEventMap = std::map<std::string, ZolvaEvent>;

struct EventL10n {
  ZolvaEventMap map;  // keyed by the event code in decimal
  Error err;
  bool damaged = false;  // err says the file was read but its content is not a catalogue
};

// Reads the localisation file at kEventL10nPath.
EventL10n GetEventL10nMap();
// The same from a file named by its Linux path.
EventL10n LoadEventL10nFile(const std::string& native_path);

// Fills every "${name}" whose name the map holds; other text, and placeholders
// without a value, stay as they are. A name never spans a line end.
std::string ParseAndReplace(const std::string& text,
                            const std::map<std::string, std::string>& values);

// "N/A" for a negative NUMA node, else the number.
std::string NumaNodeStr(int32_t numa_node);

}  // namespace zolvactl::zvutils
