/*
 * Checks the registry calls against a temporary machine: reading a value it starts with, then
 * creating a key, writing to it and reading the result back. Writes are verified twice, in the
 * machine's JSON state and through RegGetValueA, which shows that data outlives the closed handle.
 * The size variable is both input and output, so the order of the calls that share it matters.
 */
#include "w32/registry.h"

#include <gtest/gtest.h>

#include "simhost/machine/machine.h"
#include "simhost/machine/temp_machine.h"
#include "w32/w32.h"

namespace w32 {
namespace {

// Relative to a root, which each call supplies as its handle.
constexpr const char* kKey = "SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers";

TEST(Registry, GetValueChecksTypeAndSize) {
  // No options are given, so the HwSchMode value of 2 read below is part of the default machine.
  simhost::TempMachine m;
  DWORD v = 0, size = sizeof v, type = 0;
  ASSERT_EQ(RegGetValueA(HKEY_LOCAL_MACHINE, kKey, "HwSchMode",
                         RRF_RT_REG_DWORD | RRF_SUBKEY_WOW6464KEY, &type, &v, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(v, 2u);
  EXPECT_EQ(type, REG_DWORD);
  // Key paths and value names compare case-insensitively.
  EXPECT_EQ(RegGetValueA(HKEY_LOCAL_MACHINE, "system\\currentcontrolset\\control\\graphicsdrivers",
                         "hwschmode", RRF_RT_REG_DWORD, nullptr, &v, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(RegGetValueA(HKEY_LOCAL_MACHINE, kKey, "Missing", RRF_RT_REG_DWORD, nullptr, &v, &size),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegGetValueA(HKEY_LOCAL_MACHINE, "SYSTEM\\Nope", "HwSchMode", RRF_RT_REG_DWORD, nullptr,
                         &v, &size),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegGetValueA(HKEY_LOCAL_MACHINE, kKey, "HwSchMode", RRF_RT_REG_SZ, nullptr, &v, &size),
            ERROR_UNSUPPORTED_TYPE);
  // An empty type mask matches no type, so this fails on the type and not as a bad parameter.
  EXPECT_EQ(RegGetValueA(HKEY_LOCAL_MACHINE, kKey, "HwSchMode", 0, nullptr, &v, &size),
            ERROR_UNSUPPORTED_TYPE);
  // Two bytes cannot hold a REG_DWORD; the call fails but reports the 4 bytes needed.
  uint16_t small = 0;
  size = sizeof small;
  EXPECT_EQ(
      RegGetValueA(HKEY_LOCAL_MACHINE, kKey, "HwSchMode", RRF_RT_REG_DWORD, nullptr, &small, &size),
      ERROR_MORE_DATA);
  EXPECT_EQ(size, 4u);
  // With a null buffer the incoming size does not matter; the call just fills in 4.
  size = 0;
  EXPECT_EQ(
      RegGetValueA(HKEY_LOCAL_MACHINE, kKey, "HwSchMode", RRF_RT_ANY, nullptr, nullptr, &size),
      ERROR_SUCCESS);
  EXPECT_EQ(size, 4u);
  // This handle was never given out, so it is refused before the path is looked at.
  EXPECT_EQ(RegGetValueA(reinterpret_cast<HKEY>(0x1234), kKey, "HwSchMode", RRF_RT_ANY, nullptr,
                         nullptr, &size),
            ERROR_INVALID_HANDLE);
}

TEST(Registry, WritesPersistInTheMachine) {
  simhost::TempMachine m;
  HKEY key = nullptr;
  DWORD disposition = 0;
  ASSERT_EQ(
      RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Test", 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &key, &disposition),
      ERROR_SUCCESS);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
  const DWORD seven = 7;
  EXPECT_EQ(RegSetValueExA(key, "Seven", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&seven), 4),
            ERROR_SUCCESS);
  // The length is 7 because é takes two bytes in UTF-8: six for the letters and one for the NUL.
  EXPECT_EQ(RegSetValueExA(key, "Name", 0, REG_SZ, reinterpret_cast<const BYTE*>("héllo"), 7),
            ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);

  auto st = simhost::Machine::current()->state().read();
  // The state holds the REG_DWORD as a plain JSON number and the text without its NUL.
  EXPECT_EQ(st["registry"]["HKLM\\SOFTWARE\\Test"]["Seven"], 7);
  EXPECT_EQ(st["registry"]["HKLM\\SOFTWARE\\Test"]["Name"], "héllo");
  char text[16] = {0};
  DWORD size = sizeof text;
  ASSERT_EQ(RegGetValueA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Test", "Name", RRF_RT_REG_SZ, nullptr, text,
                         &size),
            ERROR_SUCCESS);
  EXPECT_EQ(std::string(text), "héllo");
  EXPECT_EQ(size, 7u);

  // Opened without KEY_SET_VALUE, so the write below is denied although the key exists.
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Test", 0, nullptr, 0, KEY_QUERY_VALUE,
                            nullptr, &key, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
  EXPECT_EQ(RegSetValueExA(key, "Seven", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&seven), 4),
            ERROR_ACCESS_DENIED);
  RegCloseKey(key);
  // Options above REG_OPTION_VOLATILE, which is 1, are refused before any key is touched.
  EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Test", 0, nullptr, 5, KEY_SET_VALUE,
                            nullptr, &key, nullptr),
            ERROR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace w32
