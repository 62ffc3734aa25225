/*
 * Loads the event catalogue from a JSON file and fills placeholders in message texts.
 * GetEventL10nMap only resolves the fixed path and hands over to LoadEventL10nFile, which reads
 * the file, decodes it and keys the entries by code. Failures come back in err with an empty map,
 * and only a decoding failure sets damaged, so a caller can tell bad content from a file that
 * could not be read.
 */
#include "zolvactl/utils/event_l10n.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "zolvactl/utils/host_paths.h"
#include "zolvactl/utils/regular_file.h"

namespace zolvactl::zvutils {

const char* const kEventL10nPath = "C:/Program Files/Quorvantine/l10n/en-us.json";

EventL10n GetEventL10nMap() {
  std::string path = NativePath(kEventL10nPath);
  if (path.empty()) {
    return {{}, Error::Plain(fmt::format("open {}: no such file or directory", kEventL10nPath))};
  }
  return LoadEventL10nFile(path);
}

EventL10n LoadEventL10nFile(const std::string& native_path) {
  const RegularFileRead read = ReadRegularFile(native_path);
  switch (read.failed) {
    case RegularFileRead::kNone:
      break;
    case RegularFileRead::kOpen:
      return {{}, Error::Plain(fmt::format("open {}: {}", native_path, std::strerror(read.error)))};
    case RegularFileRead::kNotRegular:
      return {{}, Error::Plain(fmt::format("open {}: not a regular file", native_path))};
    case RegularFileRead::kTooLarge:
      return {{},
              Error::Plain(
                  fmt::format("read {}: larger than {} bytes", native_path, kMaxRegularFileBytes))};
    case RegularFileRead::kRead:
      return {{}, Error::Plain(fmt::format("read {}: {}", native_path, std::strerror(read.error)))};
  }
  EventL10n result;
  // The checks below and the JSON library both report by throwing, so one handler covers bad
  // syntax and wrong types. It returns a fresh empty map, so entries decoded before the fault are
  // dropped.
  try {
    auto doc = nlohmann::json::parse(read.text);
    if (!doc.is_object()) throw std::runtime_error("the document is not an object of events");
    for (const auto& [key, entry] : doc.items()) {
      if (!entry.is_object()) throw std::runtime_error("event " + key + " is not an object");
      ZolvaEvent event;
      // The three members are optional, and an absent one keeps its default. An entry without a
      // code is therefore stored under "0".
      if (entry.contains("code")) {
        const auto& code = entry.at("code");
        // The reader converts a fraction by a plain cast, out of range for 1e22 and beyond.
        if (code.is_number_float())
          throw std::runtime_error("event " + key + ": code is not an integer");
        event.Code = code.get<int64_t>();
      }
      if (entry.contains("severity")) event.Severity = entry.at("severity").get<std::string>();
      if (entry.contains("messages")) {
        event.Messages = entry.at("messages").get<std::map<std::string, std::string>>();
      }
      // The object's own key is used only in error texts. Of two entries with the same code, the
      // one visited later replaces the earlier.
      result.map[std::to_string(event.Code)] = std::move(event);
    }
  } catch (const std::exception& e) {
    return {{}, Error::Plain(fmt::format("decode {}: {}", native_path, e.what())), true};
  }
  return result;
}

std::string ParseAndReplace(const std::string& text,
                            const std::map<std::string, std::string>& values) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text.compare(i, 2, "${") == 0) {
      size_t close = text.find('}', i + 2);
      size_t line_end = text.find('\n', i + 2);
      // The closing brace must come before the next line end. If not, only the "$" is copied and
      // the scan moves on by one character, so a later placeholder is still found.
      if (close != std::string::npos && (line_end == std::string::npos || line_end > close)) {
        std::string name = text.substr(i + 2, close - i - 2);
        auto it = values.find(name);
        // An unknown name is copied with its "${" and "}", so "DG${dg_id}" stays readable when no
        // value is given.
        out += it != values.end() ? it->second : text.substr(i, close - i + 1);
        // Jumping past the brace means an inserted value is not scanned again, even if it contains
        // "${".
        i = close + 1;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

std::string NumaNodeStr(int32_t numa_node) {
  return numa_node < 0 ? "N/A" : std::to_string(numa_node);
}

}  // namespace zolvactl::zvutils
