// zolvactl's id lists ("0-3,5"): the input is the arguments, separated by NUL bytes, given to
// every parser of the grammar.
#include "zolvactl/utils/id_list.h"

#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back().push_back(static_cast<char>(data[i]));
    }
  }
  namespace c = zolvactl::common;
  c::ParseRangedStr2Int32(args);
  c::ParseRangedStr2Uint32(args);
  c::ExpandRangeIdListArgs(args, 0, 255);
  for (const std::string& a : args) {
    c::RangedAtoi(a, 0, 4095);
    c::ExpandRangeId(a, 1, 128);
    c::ExpandRangeIdList(a, 0, 31);
  }
  return 0;
}
