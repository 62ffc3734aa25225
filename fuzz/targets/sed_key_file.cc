// zolvactl's SED key file ("<NQN/WWID>, <KEY>" a line).
#include "zolvactl/cmd/edit/sed_key_file.h"

#include <google/protobuf/stubs/logging.h>

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  google::protobuf::SetLogHandler(nullptr);  // invalid UTF-8 in a parsed string is logged
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zvapi::SedConfig table;
  zolvactl::cmd::ParseSedKeys("keys.txt", std::string(reinterpret_cast<const char*>(data), size),
                              table);
  return 0;
}
