// The stored configuration file (zolva.conf) as the service loads it: its seal checked, then
// decoded, checked, upgraded from older forms and brought to the running version.
#include "zolvaserver/raid/config_load.h"

#include <google/protobuf/stubs/logging.h>

#include <cstdint>
#include <optional>
#include <string>

#include "fuzz/support/fuzz_input.h"
#include "zolvaserver/ondisk/config_file_seal.h"
#include "zolvaserver/raid/object_identity.h"
#include "zolvaserver/raid/zolva_version.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zolva::fuzz::quiet_logs();
  google::protobuf::SetLogHandler(nullptr);  // invalid UTF-8 in a parsed string is logged
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint64_t next_half = 0x3000000000000000ull;
  int64_t next_millis = 100;
  int saves = 0;
  const zolva::ConfigLoadDeps deps{
      [&](uint32_t kind) { return zolva::compose_object_uuid(next_millis++, 0, kind); },
      [&] { return next_half++; },
      [](const std::string& guid) { return !guid.empty() && guid.back() != '0'; },
      [&](zvapi::ZolvaConfig& config) {
        config.set_config_epoch(config.config_epoch() + 1);
        ++saves;
        return 0;
      }};
  const int64_t running = static_cast<int64_t>(zolva::make_zolva_version(1, 4, 0, 12));
  const zolva::SealCheck seal =
      zolva::check_config_seal(std::string_view(reinterpret_cast<const char*>(data), size));
  if (seal.status == zolva::SealStatus::kBroken) return 0;
  std::string damage;
  zolva::load_config_from_bytes(seal.body, "C:\\Program Files\\Quorvantine\\conf\\zolva.conf",
                                running, deps, &damage);
  return 0;
}
