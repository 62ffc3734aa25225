/*
 * Turns on hardware-accelerated GPU scheduling by reading one registry value and, unless it is
 * already 2, writing 2, then reports through a flag whether that write succeeded.
 */
#include "zolvaserver/platform/hags.h"

#include <spdlog/spdlog.h>

#include "w32/w32.h"

namespace zolva {
namespace {
constexpr const char* kKey = "SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers";
constexpr const char* kValue = "HwSchMode";
}  // namespace

void enable_hags(bool& changed) {
  changed = false;
  w32::DWORD value = 0;
  w32::DWORD size = sizeof value;
  w32::LSTATUS rc =
      w32::RegGetValueA(w32::HKEY_LOCAL_MACHINE, kKey, kValue,
                        w32::RRF_RT_REG_DWORD | w32::RRF_SUBKEY_WOW6464KEY, nullptr, &value, &size);
  if (rc != w32::ERROR_SUCCESS) {
    spdlog::debug("Failed to read reg HwSchMode. rc={}", rc);
    value = 0;
  }
  if (value == 2) return;

  w32::HKEY key = nullptr;
  // Opens the key, or creates it if missing. The 64-bit view flag matches the one on the read, so
  // a 32-bit build checks and writes the same value.
  rc = w32::RegCreateKeyExA(w32::HKEY_LOCAL_MACHINE, kKey, 0, nullptr, w32::REG_OPTION_NON_VOLATILE,
                            w32::KEY_SET_VALUE | w32::KEY_WOW64_64KEY, nullptr, &key, nullptr);
  if (rc != w32::ERROR_SUCCESS) {
    spdlog::error("Failed to open reg HwSchMode. rc={}", rc);
    return;
  }
  const w32::DWORD on = 2;
  rc = w32::RegSetValueExA(key, kValue, 0, w32::REG_DWORD, reinterpret_cast<const w32::BYTE*>(&on),
                           sizeof on);
  // Closed before rc is checked, so both outcomes release the key.
  w32::RegCloseKey(key);
  if (rc != w32::ERROR_SUCCESS) {
    spdlog::error("Failed to set reg HwSchMode. rc={}", rc);
    return;
  }
  changed = true;
}

}  // namespace zolva
