#include "zolvactl/cmd/edit/sed_key_file.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "zolvactl/utils/args.h"
#include "zolvactl/utils/regular_file.h"
#include "zolvactl/utils/text.h"

namespace zolvactl::cmd {
namespace {

std::string TrimBlanks(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

}  // namespace

Error ParseSedKeys(const std::string& file_name, const std::string& text, zvapi::SedConfig& table) {
  auto lines = Split(ReplaceAll(text, "\r\n", "\n"), "\n");
  for (size_t i = 0; i < lines.size(); ++i) {
    // A UTF-8 byte-order mark (editors write one at the start of a file, so a file joined from
    // several may hold more) is no part of the identifier.
    std::string_view raw = lines[i];
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    if (raw.substr(0, kByteOrderMark.size()) == kByteOrderMark)
      raw.remove_prefix(kByteOrderMark.size());
    std::string line = TrimBlanks(std::string(raw));
    if (line.empty()) continue;
    if (!ValidUtf8(line)) {
      return Error::Plain(fmt::format("Invalid UTF-8 in file {}, line {}", file_name, i + 1));
    }
    size_t comma = line.find(',');
    if (comma == std::string::npos || line.find(',', comma + 1) != std::string::npos) {
      return Error::Plain(fmt::format("Invalid format in file {}, line {}", file_name, i + 1));
    }
    std::string guid = TrimBlanks(line.substr(0, comma));
    if (!common::IsValidGUID(guid)) return Error::Plain(fmt::format("Invalid GUID: {}", guid));
    std::string key = TrimBlanks(line.substr(comma + 1));
    if (key.empty()) {
      return Error::Plain(fmt::format("Empty key in file {}, line {}", file_name, i + 1));
    }
    (*(*table.mutable_key_map())[guid].mutable_range_key())[0] = std::move(key);
  }
  return Error();
}

Error ReadSedKey(const std::string& file_name, zvapi::SedConfig& table) {
  // Opened without blocking (a FIFO without a writer would wait forever), then checked on the
  // descriptor itself: only a regular file of at most kMaxSedKeyFileBytes is read.
  const zvutils::RegularFileRead read = zvutils::ReadRegularFile(file_name, kMaxSedKeyFileBytes);
  switch (read.failed) {
    case zvutils::RegularFileRead::kNone:
      break;
    case zvutils::RegularFileRead::kOpen:
      return Error::Plain(fmt::format("open {}: {}", file_name, std::strerror(read.error)));
    case zvutils::RegularFileRead::kNotRegular:
      return Error::Plain("Not a regular file");
    case zvutils::RegularFileRead::kTooLarge:
      return Error::Plain("File larger than 1 MiB");
    case zvutils::RegularFileRead::kRead:
      return Error::Plain(fmt::format("read {}: {}", file_name, std::strerror(read.error)));
  }
  return ParseSedKeys(file_name, read.text, table);
}

std::vector<std::string> MaskSedKeyArguments(const std::vector<std::string>& command_line,
                                             const std::vector<std::string>& args) {
  std::vector<std::string> out = command_line;
  if (args.size() < 3 || args[0] != "sed" || args[1] == "file") return out;
  // The words after the drive identifier, in their order on the command line.
  size_t next = 2;
  bool after_guid = false;
  for (size_t i = 1; i < out.size() && next < args.size(); ++i) {
    if (!after_guid) {
      after_guid = out[i] == args[1];
      continue;
    }
    if (out[i] == args[next]) {
      out[i] = "***";
      ++next;
    }
  }
  return out;
}

}  // namespace zolvactl::cmd
