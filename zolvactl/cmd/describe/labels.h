// The labelled lines of the describe commands: the label left-aligned in 20
// characters, then the value; a map entry under a heading is indented by 20
// blanks ("key = value").
#pragma once

#include <fmt/format.h>

#include <map>
#include <string>
#include <vector>

#include "zolvaapi.pb.h"
#include "zolvactl/utils/text.h"

namespace zolvactl::cmd {

inline std::string LabelLine(const std::string& label, const std::string& value) {
  return fmt::format("{:<20}{}\n", label, value);
}
template <class Map>
std::string MapLines(const Map& map) {
  std::string text;
  for (const auto& [k, v] : map) text += fmt::format("{:<20}{} = {}\n", "", k, v);
  return text;
}

// One row of the decoded SMART log.
struct KeyValue {
  std::string K, V;
};
// The 22 named rows of an NVMe SMART / health log, always in the same order.
std::vector<KeyValue> parseSMARTLog(const zvapi::NVMeSMARTLog& log);
// high * 2^64 + low in decimal.
std::string parseBigIntToString(uint64_t low, uint64_t high);
// The mode name after its first "_", then " (Rescue)" or " (Read-Only)".
std::string ModeStr(const zvapi::DriveGroupInfo& dg);

}  // namespace zolvactl::cmd
