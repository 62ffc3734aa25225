// The GPU's message ring as the service reads it after an assertion: the input gives the
// service's read position and the device's write position (u64 each, as offsets from the ring's
// start), then the ring's bytes (64 KiB, zero-filled). The device is a runtime that serves the
// ring from host memory and refuses everything else; each record is also decoded on its own.
#include "zolvaserver/gpu/device_messages.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/support/fuzz_input.h"
#include "fuzz/support/refusing_runtime.h"

namespace {

using namespace zolva::gpu;

// Device addresses are unlike host addresses: the ring lies at a fixed device address.
constexpr uint64_t kRingAddress = 0x7d0000000000ull;

class RingRuntime : public RefusingRuntime {
 public:
  std::vector<unsigned char> ring = std::vector<unsigned char>(zolva::kMessageBufferBytes);
  uint64_t write_pos = 0;

  cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, cudaMemcpyKind kind,
                              cudaStream_t) override {
    const uint64_t at = reinterpret_cast<uintptr_t>(src);
    if (kind != cudaMemcpyDeviceToHost || at < kRingAddress || at - kRingAddress > ring.size() ||
        count > ring.size() - (at - kRingAddress)) {
      return cudaErrorInvalidValue;
    }
    std::memcpy(dst, ring.data() + (at - kRingAddress), count);
    return cudaSuccess;
  }
  cudaError_t cudaMemcpyFromSymbolAsync(void* dst, const char* symbol, size_t count, size_t offset,
                                        cudaMemcpyKind, cudaStream_t) override {
    if (std::strcmp(symbol, "printfBufferPtr") != 0 || offset != 0 || count != 8) {
      return cudaErrorInvalidValue;
    }
    std::memcpy(dst, &write_pos, 8);
    return cudaSuccess;
  }
  cudaError_t cudaStreamCreate(cudaStream_t* stream) override {
    static int object;
    *stream = reinterpret_cast<cudaStream_t>(&object);
    return cudaSuccess;
  }
  cudaError_t cudaStreamDestroy(cudaStream_t) override { return cudaSuccess; }
  cudaError_t cudaStreamSynchronize(cudaStream_t) override { return cudaSuccess; }
};

uint64_t take_u64(zolva::fuzz::FuzzInput& input) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(input.byte()) << (8 * i);
  return v;
}

}  // namespace

// The one runtime selection (gpu/runtime.cc chooses the simulated machine's emulator): here
// the ring runtime of the current input.
namespace zolva::gpu {
namespace {
Runtime* g_runtime = nullptr;
}  // namespace
Runtime& runtime() {
  return *g_runtime;
}
void set_runtime_override(Runtime* r) {
  g_runtime = r;
}
}  // namespace zolva::gpu

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zolva::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zolva::fuzz::FuzzInput input(data, size);
  RingRuntime rt;
  const uint64_t read_off = take_u64(input);
  rt.write_pos = kRingAddress + take_u64(input);
  const auto bytes = input.rest();
  std::memcpy(rt.ring.data(), bytes.data(), std::min(bytes.size(), rt.ring.size()));

  for (size_t at = 0; at < std::min(bytes.size(), rt.ring.size());
       at += zolva::kMessageRecordBytes) {
    std::string text;
    zolva::format_device_message(rt.ring.data() + at, text);
  }

  set_runtime_override(&rt);
  zolva::MessageBufferState& s = zolva::message_buffer();
  s.start = kRingAddress;
  s.read_pos = kRingAddress + read_off;
  zolva::read_device_messages();
  s = {};
  set_runtime_override(nullptr);
  return 0;
}
