// The Windows side of the processor port (cpu.h): the compiler's CPUID intrinsic.
#include "windows/w32/cpu.h"

#include <intrin.h>

namespace w32 {

void cpuid(int info[4], int leaf) {
  __cpuid(info, leaf);
}

}  // namespace w32
