#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "zolvaapi.pb.h"

namespace zolva {

// The fixed path of the localisation file (not derived from the machine's Program Files).
inline constexpr char kL10nFilePath[] = "C:/Program Files/Quorvantine/l10n/en-us.json";

// One catalogue entry as the event store uses it.
struct EventType {
  int32_t severity = 10;  // zvapi.EventSeverity number
  uint64_t version = 0;   // the highest message version of the entry
  std::string message;    // the text of that version
};

struct EventCatalogue {
  std::map<uint64_t, EventType> event_types;                 // by event code
  std::map<std::string, zvapi::EventJsonEntity> event_json;  // by type key, as EventJson answers
  // Why the localisation file was read but refused (the built-in text served); empty when the
  // file served or was absent.
  std::string file_fault;
};

// Parses a catalogue text. False, with `error` holding the reason, when the text breaks
// any rule of the format; `out` is then unspecified. Members are taken in byte order of
// their keys, so of two keys with one code the later-sorting key supplies the type.
bool parse_event_catalogue(const std::string& text, EventCatalogue& out, std::string& error);

// Loads the catalogue for the event store: the localisation file at `l10n_path` (a Windows
// path) whole when it can be read, else the built-in text ("No L10N file found, using
// built-in EN-US"). A readable but broken file is reported ("Parsing L10N json file failed: {}")
// and the built-in text serves, as for a missing file (`file_fault` says why). False only when
// the built-in text itself cannot be parsed.
bool load_event_catalogue(EventCatalogue& out, const std::string& l10n_path = kL10nFilePath);

}  // namespace zolva
