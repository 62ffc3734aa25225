// The settings file (ZolvaServer.ini): the text as the service's reader takes it apart.
#include "zolvaserver/base/ini_file.h"

#include <cstdint>
#include <map>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::map<std::string, std::string> entries;
  zolva::IniFile::parse_text(std::string(reinterpret_cast<const char*>(data), size), entries);
  return 0;
}
