// Windows flavour of w32/cpu.h: the processor port over the compiler's CPUID
// intrinsic and the SDK's processor count.
#pragma once

#include "windows/w32/sdk.h"
#include "windows/w32/types.h"

namespace w32 {
using ::GetActiveProcessorCount;
// The __cpuid intrinsic: info receives EAX, EBX, ECX, EDX of the leaf (cpu.cc).
void cpuid(int info[4], int leaf);
}  // namespace w32
