#include "zolvactl/cmd/edit/sed_key_file.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "zolvactl/utils/args.h"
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
    std::string line = TrimBlanks(lines[i]);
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
    (*(*table.mutable_key_map())[guid].mutable_range_key())[0] = TrimBlanks(line.substr(comma + 1));
  }
  return Error();
}

Error ReadSedKey(const std::string& file_name, zvapi::SedConfig& table) {
  std::ifstream in(file_name, std::ios::binary);
  if (!in) return Error::Plain(fmt::format("open {}: {}", file_name, std::strerror(errno)));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return Error::Plain(fmt::format("read {}: {}", file_name, std::strerror(errno)));
  return ParseSedKeys(file_name, text.str(), table);
}

}  // namespace zolvactl::cmd
