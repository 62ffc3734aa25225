// A drive's configuration copy, read under the service's and the restore's rules. Input: one
// mode byte, then the header region (4096 bytes) and the configuration region. Mode bit 0 picks
// the rules; bit 1 writes correct CRCs into the header (config_crc over config_len bytes, then
// header_crc over bytes 0-63), so the fuzzer reaches the configuration decoding as well. The
// disk ends where the input ends (rounded up to whole 4096-byte blocks): reads beyond fail.
#include "zolvaserver/ondisk/config_copy.h"

#include <google/protobuf/stubs/logging.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "zolvaserver/ondisk/meta_layout.h"

namespace {

void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t le32(const uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  google::protobuf::SetLogHandler(nullptr);  // invalid UTF-8 in a parsed string is logged
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  std::vector<uint8_t> header(zolva::kMetaHeaderSize);
  std::memcpy(header.data(), data + 1, std::min(size - 1, header.size()));
  const size_t config_at = 1 + zolva::kMetaHeaderSize;
  std::vector<uint8_t> config;
  if (size > config_at) config.assign(data + config_at, data + size);
  config.resize((config.size() + 4095) / 4096 * 4096);
  if (mode & 2) {
    const uint32_t len = std::min<uint32_t>(le32(&header[56]), config.size());
    put_le32(&header[60], static_cast<uint32_t>(crc32(0, config.data(), len)));
    put_le32(&header[64], static_cast<uint32_t>(crc32(0, header.data(), 64)));
  }
  const zolva::MetaRegionReader read = [&](int region, void* buffer, size_t n) -> int {
    const std::vector<uint8_t>& bytes = region == zolva::kMetaHeaderRegion ? header : config;
    if (n > bytes.size()) return -5;
    if (n) std::memcpy(buffer, bytes.data(), n);
    return 0;
  };
  const uint64_t uuid_low = 0x2123456789ABCDEFull, uuid_high = 0x3FEDCBA987654321ull;
  const zolva::CopyReadRules rules =
      (mode & 1) ? zolva::restore_copy_rules() : zolva::service_copy_rules(uuid_low, uuid_high);
  zolva::ConfigCopy copy = zolva::read_config_copy(read, rules);
  zolva::copy_status_name(copy.status);
  return 0;
}
