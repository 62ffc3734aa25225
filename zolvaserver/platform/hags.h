// Hardware-accelerated GPU scheduling: the REG_DWORD "HwSchMode" under HKEY_LOCAL_MACHINE
// "SYSTEM\CurrentControlSet\Control\GraphicsDrivers"; 2 means on.
#pragma once

namespace zolva {

// Writes 2 when the value is anything else (a missing or unreadable value counts as 0). changed
// is set only when the value was written, which the caller treats as a pending restart.
void enable_hags(bool& changed);

}  // namespace zolva
