// An LED description file (YAML), read by the service's parser; twice, since a second file is
// laid over the first.
#include <google/protobuf/stubs/logging.h>

#include <cstdint>
#include <string>

#include "fuzz/support/fuzz_input.h"
#include "zolvaserver/led/led_config_parser.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zolva::fuzz::quiet_logs();
  google::protobuf::SetLogHandler(nullptr);  // invalid UTF-8 in a parsed string is logged
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = zolva::fuzz::write_temp_file("led.yaml", data, size);
  zvapi::LedConfig conf;
  zolva::parse_led_config(conf, path, false);
  zolva::parse_led_config(conf, path, true);
  return 0;
}
