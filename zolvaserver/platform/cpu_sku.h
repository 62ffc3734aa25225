// The processor's identity: its brand text (CPUID) and its die class, read from PCI
// configuration space for the LED description choice.
#pragma once

#include <string>

#include "zolvaserver/platform/error_domain.h"

namespace zolva {

// Reads the byte at 0x94 of segment 0, bus 0xff, device 30, function 3 under the PCI lock: bits
// 7-6 both set give "xcc", bit 6 alone "mcc", otherwise "none". 0, or -2 when PCI access fails
// or the device is absent (an absent device reads as all ones, which is no die class).
ErrnoResult get_cpu_sku(std::string& out);

// The processor's 48-byte brand text: CPUID leaves 0x80000002-0x80000004 (EAX, EBX, ECX, EDX
// each) up to its first zero byte.
std::string get_cpu_brand_string();

}  // namespace zolva
