// The driver's own view of the request records: byte offsets as the driver reads them, and
// little-endian accessors. Deliberately independent of the service's structures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace simhost::kdriver::wire {

inline uint16_t u16(const uint8_t* p, size_t at) {
  return uint16_t(p[at] | (p[at + 1] << 8));
}
inline uint32_t u32(const uint8_t* p, size_t at) {
  return uint32_t(p[at]) | uint32_t(p[at + 1]) << 8 | uint32_t(p[at + 2]) << 16 |
         uint32_t(p[at + 3]) << 24;
}
inline uint64_t u64(const uint8_t* p, size_t at) {
  return uint64_t(u32(p, at)) | uint64_t(u32(p, at + 4)) << 32;
}
inline void put16(uint8_t* p, size_t at, uint16_t v) {
  p[at] = uint8_t(v);
  p[at + 1] = uint8_t(v >> 8);
}
inline void put32(uint8_t* p, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[at + i] = uint8_t(v >> (8 * i));
}
inline void put64(uint8_t* p, size_t at, uint64_t v) {
  put32(p, at, uint32_t(v));
  put32(p, at + 4, uint32_t(v >> 32));
}
// A zero-terminated text inside [at, at + width); false when no terminator lies there.
inline bool text(const uint8_t* p, size_t at, size_t width, std::string* out) {
  const void* z = std::memchr(p + at, 0, width);
  if (!z) return false;
  out->assign(reinterpret_cast<const char*>(p + at), static_cast<const uint8_t*>(z) - (p + at));
  return true;
}
inline bool zeros(const uint8_t* p, size_t at, size_t width) {
  for (size_t i = 0; i < width; ++i)
    if (p[at + i]) return false;
  return true;
}

// Codes as the driver knows them.
enum : uint32_t {
  kGetDmaPool = 0x42400,
  kHostMemMap = 0x42404,
  kHostMemUnmap = 0x42408,
  kGetPreallocMem = 0x4240C,
  kQueryInfo = 0x42410,
  kDealloc = 0x42414,
  kNvmeReset = 0x42418,
  kAllocId = 0x4241C,
  kFreeId = 0x42420,
  kBlkCreate = 0x42424,
  kBlkDestroy = 0x42428,
  kBlkReset = 0x4242C,
  kDgCreate = 0x42430,
  kDgDestroy = 0x42434,
  kVdCreate = 0x42438,
  kVdDestroy = 0x4243C,
  kVdResume = 0x42444,
  kGetCpuNr = 0x4244C,
  kDgReset = 0x42454,
  kDblfwSetup = 0x42458,
  kDblfwClear = 0x4245C,
  kGetVersion = 0x42460,
  kForceKmem = 0x42464,
  kInternalIo = 0x4246C,
  kOpalSend = 0x42474,
  kOpalRecv = 0x42478,
  kPdDgidSet = 0x4247C,
  kCtrlerDisable = 0x42480,
  kServiceIrp = 0x4D038,
};

const char* code_name(uint32_t code);

}  // namespace simhost::kdriver::wire
