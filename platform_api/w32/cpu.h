// The processor port: CPUID and the logical processor count, answered from host.json's `cpu`.
#pragma once

#include "w32/types.h"

namespace w32 {

constexpr WORD ALL_PROCESSOR_GROUPS = 0xFFFF;

// The __cpuid intrinsic: info receives EAX, EBX, ECX, EDX of the leaf. Leaf 0x80000000 gives the
// highest extended leaf (0x80000004); leaves 0x80000002..4 carry the 48 bytes of the brand text
// (cpu.brand, NUL-padded). Every other leaf answers zeros.
void cpuid(int info[4], int leaf);

// Logical processors of a processor group (groups hold at most 64), or of all groups.
DWORD GetActiveProcessorCount(WORD group);

}  // namespace w32
