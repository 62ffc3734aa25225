#include "zolvaserver/platform/sleep.h"

#include "w32/w32.h"

namespace zolva {

void sleep_sec(uint32_t seconds) {
  // Capped below INFINITE, which Sleep would take as "for ever".
  const uint64_t ms = static_cast<uint64_t>(seconds) * 1000;
  w32::Sleep(ms >= w32::INFINITE ? w32::INFINITE - 1 : static_cast<w32::DWORD>(ms));
}

void sleep_ms(uint32_t milliseconds) {
  w32::Sleep(milliseconds);
}

}  // namespace zolva
