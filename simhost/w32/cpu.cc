/*
 * Answers processor queries from the simulated machine's settings; with no machine, cpuid leaves
 * zeros and the processor count is 0.
 */
#include "w32/cpu.h"

#include <cstring>

#include "simhost/w32/internal.h"

namespace w32 {

void cpuid(int info[4], int leaf) {
  std::memset(info, 0, 4 * sizeof(int));
  auto m = detail::machine();
  if (!m) return;
  const uint32_t l = static_cast<uint32_t>(leaf);
  if (l == 0x80000000u) {
    info[0] = static_cast<int>(0x80000004u);
  } else if (l >= 0x80000002u && l <= 0x80000004u) {
    char brand[48] = {0};
    const std::string& b = m->host().cpu.brand;
    // Copying at most 47 bytes keeps a zero at the end of the 48-byte block.
    std::memcpy(brand, b.data(), std::min<size_t>(b.size(), 47));
    std::memcpy(info, brand + 16 * (l - 0x80000002u), 16);
  }
}

DWORD GetActiveProcessorCount(WORD group) {
  auto m = detail::machine();
  if (!m) return 0;
  DWORD n = m->host().cpu.logical_count;
  if (group == ALL_PROCESSOR_GROUPS) return n;
  DWORD first = static_cast<DWORD>(group) * 64;
  if (first >= n) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // With 100 logical processors, group 1 starts at 64 and holds 36.
  return std::min<DWORD>(64, n - first);
}

}  // namespace w32
