// The pieces of `list event` that are pure: the severity word, the UTC time
// of the flags, the severity names and the message line of one event.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "zolvactl/utils/event_l10n.h"
#include "zolvactl/utils/numbers.h"

namespace zolvactl::cmd {

// "", info, warn/warning, critical, fatal (any case) -> 0, 10, 20, 40, 50;
// anything else is status 3 "Unknown severity: <text>".
Parsed<int32_t> EventSeverityValue(const std::string& text);
// "2023-11-01 00:00:00" as UTC seconds; status 3 with the datetime message otherwise.
Parsed<int64_t> ParseUTCDateTime(const std::string& text);
// The same local time one calendar year before `now`.
int64_t YearBefore(int64_t now);
// 10 INFO, 20 WARNING, 30 ERROR, 40 CRITICAL, 50 FATAL, else UNKNOWN.
std::string SeverityName(int severity);
// "[<time text>][<severity>] <message>": the localised template of the event
// type and message version with its placeholders filled, or for type 0 the
// event's own "detail" text.
std::string ProcessMessage(const std::string& severity, uint64_t epoch, uint64_t event_type,
                           const std::map<std::string, std::string>& keys, uint64_t message_version,
                           const zvutils::ZolvaEventMap& l10n);

}  // namespace zolvactl::cmd
