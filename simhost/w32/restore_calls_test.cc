// The calls of the tool's restore: interface lists, the Ex form of the class query, libraries
// loaded by name and message texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "simhost/machine/devices.h"
#include "simhost/machine/machine.h"
#include "simhost/machine/temp_machine.h"
#include "simhost/w32/internal.h"
#include "w32/cfgmgr.h"
#include "w32/library.h"
#include "w32/message.h"
#include "w32/setupapi_ex.h"
#include "w32/w32.h"

namespace w32 {
namespace {

// Follows the two-step protocol of asking for the length and then fetching, with an extra call
// that is one character short to check the refusal. Lengths count WCHARs and include the NUL that
// closes the list.
std::vector<std::string> interface_list(GUID cls) {
  ULONG len = 0;
  EXPECT_EQ(
      CM_Get_Device_Interface_List_SizeW(&len, &cls, nullptr, CM_GET_DEVICE_INTERFACE_LIST_PRESENT),
      CR_SUCCESS);
  std::vector<WCHAR> buf(len);
  // An empty list is a lone NUL of length 1, which leaves no shorter buffer worth trying.
  if (len > 1) {
    EXPECT_EQ(CM_Get_Device_Interface_ListW(&cls, nullptr, buf.data(), len - 1,
                                            CM_GET_DEVICE_INTERFACE_LIST_PRESENT),
              CR_BUFFER_SMALL);
  }
  EXPECT_EQ(CM_Get_Device_Interface_ListW(&cls, nullptr, buf.data(), len,
                                          CM_GET_DEVICE_INTERFACE_LIST_PRESENT),
            CR_SUCCESS);
  std::vector<std::string> out;
  // Names lie back to back, each with its own NUL, and an empty name ends the list. For "ab", "c"
  // the index goes 0, 3, 5 and stops at the closing NUL.
  for (size_t i = 0; i < buf.size() && buf[i];) {
    std::u16string one(&buf[i]);
    out.push_back(detail::narrow(one));
    i += one.size() + 1;
  }
  EXPECT_EQ(buf.back(), 0);
  return out;
}

TEST(RestoreCalls, DiskInterfaceListFollowsBindings) {
  simhost::InitOptions o;
  o.nvme_count = 2;
  // 256 shifted left by 20 is 256 MiB in bytes.
  o.nvme_size = 256ull << 20;
  simhost::TempMachine tm(o);
  auto m = detail::machine();
  const auto all = interface_list(GUID_DEVINTERFACE_DISK);
  const auto disks = simhost::list_disks(*m);
  ASSERT_EQ(all.size(), disks.size());
  // The order has to agree as well, since entries are compared by index.
  for (size_t i = 0; i < disks.size(); ++i) EXPECT_EQ(all[i], disks[i].interface_path);

  // Once device 0 is bound to kProduct, its disk leaves the disk list, while two storage ports are
  // listed.
  simhost::set_nvme_binding(*m, 0, simhost::NvmeBinding::kProduct);
  EXPECT_EQ(interface_list(GUID_DEVINTERFACE_DISK).size(), disks.size() - 1);
  EXPECT_EQ(interface_list(GUID_DEVINTERFACE_STORAGEPORT).size(), 2u);

  ULONG len = 0;
  GUID disk = GUID_DEVINTERFACE_DISK;
  EXPECT_EQ(CM_Get_Device_Interface_List_SizeW(&len, &disk, nullptr, 4), CR_INVALID_FLAG);
  EXPECT_EQ(CM_Get_Device_Interface_List_SizeW(nullptr, &disk, nullptr, 0), CR_INVALID_POINTER);
  // A known code has its own Win32 error; for an unknown one such as 0x99 the second argument
  // comes back as the default.
  EXPECT_EQ(CM_MapCrToWin32Err(CR_BUFFER_SMALL, 31), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(CM_MapCrToWin32Err(0x99, 31), 31u);
}

TEST(RestoreCalls, ClassDevsExOnlyLocal) {
  simhost::TempMachine tm;
  // A null machine name means the local computer; the named one further down is refused.
  HDEVINFO set =
      SetupDiGetClassDevsExW(&GUID_DEVINTERFACE_STORAGEPORT, nullptr, nullptr,
                             DIGCF_PRESENT | DIGCF_DEVICEINTERFACE, nullptr, nullptr, nullptr);
  ASSERT_NE(set, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
  EXPECT_EQ(
      SetupDiGetClassDevsExW(&GUID_DEVINTERFACE_STORAGEPORT, nullptr, nullptr,
                             DIGCF_PRESENT | DIGCF_DEVICEINTERFACE, nullptr, W("\\\\far"), nullptr),
      INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_COMPUTERNAME);
}

TEST(RestoreCalls, NewdevExportsDiInstallDevice) {
  simhost::TempMachine tm;
  HMODULE lib = LoadLibraryExW(W("newdev.dll"), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  ASSERT_NE(lib, nullptr);
  FARPROC f = GetProcAddress(lib, "DiInstallDevice");
  // The export is the very function linked into this program, so calling through the pointer and
  // calling directly run the same code.
  EXPECT_EQ(reinterpret_cast<void*>(f), reinterpret_cast<void*>(&DiInstallDevice));
  EXPECT_EQ(GetProcAddress(lib, "DiInstallDriverW"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  EXPECT_TRUE(FreeLibrary(lib));
  // One load allows one free; the second finds the handle no longer valid.
  EXPECT_FALSE(FreeLibrary(lib));
  // A full path and upper-case letters find the same library as the bare name.
  EXPECT_EQ(LoadLibraryExW(W("C:\\Windows\\System32\\NEWDEV.DLL"), nullptr, 0) != nullptr, true);
  EXPECT_EQ(LoadLibraryExW(W("nosuch.dll"), nullptr, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

TEST(RestoreCalls, MessageTexts) {
  char buf[256];
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           ERROR_NO_MORE_ITEMS, 0, buf, sizeof buf, nullptr);
  // The returned count leaves out the NUL, so the string is built from exactly n characters,
  // including the closing line break.
  EXPECT_EQ(std::string(buf, n), "No more data is available.\r\n");
  // Ten bytes cannot hold the text, and the call returns 0 instead of a shortened message.
  EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 2, 0, buf, 10, nullptr), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // An id without a known text also returns 0, and only the last error tells the two failures
  // apart.
  EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 4242, 0, buf, sizeof buf, nullptr),
            0u);
  EXPECT_EQ(GetLastError(), ERROR_MR_MID_NOT_FOUND);
}

}  // namespace
}  // namespace w32
