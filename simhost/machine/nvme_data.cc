/*
 * Builds the byte images a simulated NVMe controller returns, from its configuration. Each builder
 * starts with a zeroed buffer of the fixed size and writes fields at their byte offsets through
 * two small helpers, so whatever is not set reads as zero.
 */
#include "simhost/machine/nvme_data.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "simhost/machine/journal.h"

namespace simhost {
namespace {

// Writes the lowest `width` bytes of v, least significant first, whatever the host's byte order:
// 0x1234 with width 2 becomes 34 12. The caller keeps off + width inside b.
void put(std::vector<uint8_t>& b, size_t off, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Longer text is cut at `width` without a terminator; after shorter text the buffer's zeros
// remain.
void put_text(std::vector<uint8_t>& b, size_t off, const std::string& s, size_t width) {
  std::memcpy(&b[off], s.data(), std::min(width, s.size()));
}

}  // namespace

std::vector<uint8_t> nvme_identify_controller_data(const NvmeControllerConfig& c) {
  std::vector<uint8_t> b(4096, 0);
  put(b, 0, c.vendor_id, 2);            // VID
  put(b, 2, c.subsystem_vendor_id, 2);  // SSVID
  put_text(b, 4, c.serial, 20);         // SN
  put_text(b, 24, c.model, 40);         // MN
  put_text(b, 64, c.firmware, 8);       // FR
  put(b, 80, c.version, 4);             // VER
  put(b, 256, c.oacs, 2);               // OACS
  put(b, 516, c.nn, 4);                 // NN
  put(b, 520, c.oncs, 2);               // ONCS
  b[525] = c.vwc;                       // VWC
  put_text(b, 768, c.subnqn, 256);      // SUBNQN
  return b;
}

std::vector<uint8_t> nvme_identify_namespace_data(const NvmeControllerConfig& c) {
  std::vector<uint8_t> b(4096, 0);
  // A shift of 0 counts as 9, so 1 MiB gives 1048576 >> 9 = 2048 blocks. A partial block at the
  // end is not counted.
  const uint32_t shift = c.lba_shift ? c.lba_shift : 9;
  const uint64_t blocks = c.size >> shift;
  put(b, 0, blocks, 8);                            // NSZE
  put(b, 8, blocks, 8);                            // NCAP
  put(b, 16, 0, 8);                                // NUSE
  b[25] = 1;                                       // NLBAF (0's based: two formats)
  b[26] = 1;                                       // FLBAS: format 1
  b[33] = c.dlfeat;                                // DLFEAT
  b[128 + 2] = 9;                                  // LBAF0: 512-byte blocks
  b[132 + 2] = static_cast<uint8_t>(c.lba_shift);  // LBAF1: the formatted size (0 counts as 512)
  return b;
}

std::vector<uint8_t> nvme_smart_log_data(const NvmeControllerConfig& c) {
  std::vector<uint8_t> b(512, 0);
  // A "hex" member supplies the log bytes directly, and a "temperature" beside it is then ignored.
  if (c.smart.is_object() && c.smart.contains("hex")) {
    auto bytes = from_hex(c.smart["hex"].get<std::string>());
    std::copy(bytes.begin(), bytes.end(), b.begin());
    return b;
  }
  // 310 K is about 37 °C. It also stays when the configured temperature is negative, fractional or
  // text.
  uint64_t kelvin = 310;
  if (c.smart.is_object() && c.smart.contains("temperature") &&
      c.smart["temperature"].is_number_unsigned())
    kelvin = c.smart["temperature"].get<uint64_t>();
  put(b, 1, kelvin, 2);  // composite temperature
  b[3] = 100;            // available spare
  b[4] = 10;             // spare threshold
  return b;
}

}  // namespace simhost
