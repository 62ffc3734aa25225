// The processor's die class, read from PCI configuration space for the LED description choice.
#pragma once

#include <string>

namespace zolva {

// Reads the byte at 0x94 of segment 0, bus 0xff, device 30, function 3 under the PCI lock: bits
// 7-6 both set give "xcc", bit 6 alone "mcc", otherwise "none". 0, or -2 when PCI access fails
// or the device is absent (an absent device reads as all ones, which is no die class).
int get_cpu_sku(std::string& out);

}  // namespace zolva
