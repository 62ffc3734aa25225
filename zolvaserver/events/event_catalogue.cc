/*
 * Turns a JSON event catalogue into two lookup tables, one by numeric code for the event store and
 * one by type key for answering with the full entry, and chooses which text to load. The loader
 * reads the localisation file and parses it; on failure it parses the built-in text instead, so
 * the two sources are never mixed. Parsing is all or nothing: the top level is checked, then the
 * entries one after another, and the first breach ends the run with a reason in the error string.
 * The output is reset at the start of each parse, which is what lets the loader reuse one object
 * for both attempts.
 */
#include "zolvaserver/events/event_catalogue.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cctype>
#include <limits>
#include <nlohmann/json.hpp>

#include "w32/w32.h"
#include "zolvaserver/base/enum_text.h"
#include "zolvaserver/events/builtin_event_catalogue.h"
#include "zolvaserver/platform/files.h"

namespace zolva {

namespace {

using nlohmann::json;

// A message version name: leading blanks skipped, then decimal digits; text after the
// digits is ignored. False when no digit comes first or the number exceeds 64 bits.
bool parse_version_name(const std::string& name, uint64_t& value) {
  // The casts to unsigned char here and below are needed because isspace and isdigit have
  // undefined behaviour for negative values, which a plain char can hold for non-ASCII bytes. As
  // an example, " 1x" skips the blank, reads 1 and stops at the x.
  size_t i = 0;
  while (i < name.size() && std::isspace(static_cast<unsigned char>(name[i]))) ++i;
  // Refuses an empty or blank name, and also a sign or a letter in front, so "-1" and "v1" fail
  // here.
  if (i == name.size() || !std::isdigit(static_cast<unsigned char>(name[i]))) return false;
  value = 0;
  for (; i < name.size() && std::isdigit(static_cast<unsigned char>(name[i])); ++i) {
    const uint64_t digit = static_cast<uint64_t>(name[i] - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. The limit is
    // 18446744073709551615: with value 1844674407370955161 a next digit of 5 gives exactly the
    // limit and is accepted, while for 6 the right-hand side drops to 1844674407370955160 and the
    // name is refused.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

// Checks one entry completely before it touches the output, so a refused entry adds nothing,
// though entries accepted earlier remain in it. Members other than code, severity and messages are
// not looked at and cannot fail the load. The return statements use the comma operator: the reason
// is stored first, then false is returned.
bool parse_entry(const std::string& key, const json& entry, EventCatalogue& out,
                 std::string& error) {
  if (!entry.is_object()) return error = "entry " + key + " is not an object", false;
  const auto code = entry.find("code");
  // The unsigned test accepts just integers from 0 to the 64-bit limit. It refuses -1, 1.5 and the
  // text "1", and also larger integers, because nlohmann stores those as floating point.
  if (code == entry.end() || !code->is_number_unsigned())
    return error = "entry " + key + ": \"code\" is missing or not a non-negative integer", false;
  const auto severity = entry.find("severity");
  if (severity == entry.end() || !severity->is_string())
    return error = "entry " + key + ": \"severity\" is missing or not text", false;
  const auto messages = entry.find("messages");
  if (messages == entry.end() || !messages->is_object())
    return error = "entry " + key + ": \"messages\" is missing or not an object", false;

  zvapi::EventJsonEntity entity;
  entity.set_code(code->get<uint64_t>());
  entity.set_severity(severity->get<std::string>());
  uint64_t version = 0;
  // Names are normalised through their number, so "0" and "00" both land under "0" in the entity,
  // and the one visited later overwrites the other. The highest number seen becomes the version of
  // the entry.
  for (const auto& [name, text] : messages->items()) {
    if (!text.is_string())
      return error = "entry " + key + ": message " + name + " is not text", false;
    uint64_t number = 0;
    if (!parse_version_name(name, number))
      return error = "entry " + key + ": message version " + name + " is not a number", false;
    if (number > version) version = number;
    (*entity.mutable_messages())[std::to_string(number)] = text.get<std::string>();
  }
  // Looks the highest version up under its plain decimal spelling in the source object. With "01"
  // alone the version is 1 but no member is called "1", so the entry is refused. An empty messages
  // object ends here too: version stays 0 and there is no "0".
  const auto current = messages->find(std::to_string(version));
  if (current == messages->end())
    return error = "entry " + key + ": no message of version " + std::to_string(version), false;

  EventType type;
  // The store gets the number while the entity keeps the severity text as written. An unrecognised
  // word does not fail the entry: "Warning" with a capital yields 10, the number of info.
  type.severity = event_severity_from_string(entity.severity());
  type.version = version;
  type.message = current->get<std::string>();
  // Assignment replaces an earlier entry with the same code, whereas event_json below keeps both
  // under their own keys. This line must come before the next one, which moves the entity that the
  // code is read from.
  out.event_types[entity.code()] = std::move(type);
  out.event_json[key] = std::move(entity);
  return true;
}

}  // namespace

bool parse_event_catalogue(const std::string& text, EventCatalogue& out, std::string& error) {
  // Clears what an earlier attempt left behind. Without it, entries from a file that failed
  // halfway would survive among the built-in ones.
  out = EventCatalogue();
  json root;
  try {
    // An empty text throws here as well, so it is reported as a failure and not taken as an empty
    // catalogue.
    root = json::parse(text);
  } catch (const json::exception& e) {  // syntax, and numbers out of range ("1e999")
    return error = e.what(), false;
  }
  if (!root.is_object()) return error = "the top level is not an object", false;
  // nlohmann keeps object members sorted by key bytes: the order the format asks for.
  for (const auto& [key, entry] : root.items())
    if (!parse_entry(key, entry, out, error)) return false;
  return true;
}

// Works in two stages: the file, then the built-in text. Whatever goes wrong in the first is
// logged and remembered but does not make the function fail.
bool load_event_catalogue(EventCatalogue& out, const std::string& l10n_path) {
  std::string file_text;
  std::string error;
  const WinResult read = read_file(l10n_path, file_text, false);
  if (read == 0) {
    try {
      // parse_event_catalogue turns JSON reader errors into a false result itself; the surrounding
      // try catches other standard exceptions, so that these lead to the built-in text as well.
      if (parse_event_catalogue(file_text, out, error)) return true;
    } catch (const std::exception& e) {
      error = e.what();
    }
    spdlog::error("Parsing L10N json file failed: {}", error);
    spdlog::warn("L10N file {} not used, using built-in EN-US", l10n_path);
  } else if (read == -static_cast<int>(w32::ERROR_BAD_FILE_TYPE) ||
             read == -static_cast<int>(w32::ERROR_FILE_TOO_LARGE)) {
    // Something stands at the file's name that is no localisation file: damaged, not missing.
    error = read == -static_cast<int>(w32::ERROR_BAD_FILE_TYPE)
                ? "not a regular file"
                : fmt::format("larger than {} bytes", kMaxReadFileBytes);
    spdlog::error("L10N file {} not read: {}", l10n_path, error);
    spdlog::warn("L10N file {} not used, using built-in EN-US", l10n_path);
  } else {
    // On this path error is still empty, so file_fault ends up empty and reports no damaged file.
    spdlog::info("No L10N file found, using built-in EN-US");
  }
  // Kept apart because the next parse writes to the same error string if it fails.
  const std::string file_fault = error;
  try {
    if (parse_event_catalogue(builtin_event_catalogue(), out, error)) {
      // Set after the parse, as the reset at its start would wipe an earlier value.
      out.file_fault = file_fault;
      return true;
    }
  } catch (const std::exception& e) {
    error = e.what();
  }
  spdlog::error("Parsing L10N json file failed: {}", error);
  return false;
}

}  // namespace zolva
