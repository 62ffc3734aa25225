// Sleeps of the calling thread (real time).
#pragma once

#include <cstdint>

namespace zolva {

void sleep_sec(uint32_t seconds);  // Sleep(seconds * 1000)
void sleep_ms(uint32_t milliseconds);

}  // namespace zolva
