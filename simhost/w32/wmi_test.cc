#include "simhost/w32/wmi.h"

#include <gtest/gtest.h>

#include <thread>

#include "simhost/machine/temp_machine.h"
#include "simhost/w32/w32.h"

namespace w32 {
namespace {

// The backend enforces COM's rules: security once per process, COM per thread, known classes.
TEST(Wmi, BackendFollowsComRules) {
  simhost::TempMachine m;
  WmiBackend& com = wmi_backend();
  std::thread([&] {  // a fresh thread: COM not initialised there yet
    WmiLocator* loc = nullptr;
    EXPECT_EQ(com.CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IWbemLocator, &loc),
              CO_E_NOTINITIALIZED);
    EXPECT_EQ(com.CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    EXPECT_EQ(com.CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
    EXPECT_EQ(com.CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
    EXPECT_EQ(com.CoInitializeSecurity(nullptr, -1, nullptr, 0, 3, nullptr, 0, nullptr), S_OK);
    EXPECT_EQ(com.CoInitializeSecurity(nullptr, -1, nullptr, 0, 3, nullptr, 0, nullptr),
              RPC_E_TOO_LATE);
    EXPECT_EQ(com.CoCreateInstance(IID_IWbemLocator, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IWbemLocator, &loc),
              REGDB_E_CLASSNOTREG);
    ASSERT_EQ(com.CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IWbemLocator, &loc),
              S_OK);
    WmiServices* svc = nullptr;
    EXPECT_EQ(com.ConnectServer(loc, u"ROOT\\NOPE", &svc), WBEM_E_INVALID_NAMESPACE);
    ASSERT_EQ(com.ConnectServer(loc, u"root\\cimv2", &svc), S_OK);
    WmiEnumerator* e = nullptr;
    EXPECT_EQ(com.ExecQuery(svc, u"WQL", u"SELECT * FROM Win32_Nothing", 0x30, &e),
              WBEM_E_INVALID_CLASS);
    EXPECT_EQ(com.ExecQuery(svc, u"SQL", u"SELECT * FROM Win32_BIOS", 0x30, &e),
              WBEM_E_INVALID_QUERY_TYPE);
    EXPECT_EQ(com.ExecQuery(svc, u"WQL", u"SELECT Name FROM Win32_BIOS", 0x30, &e),
              WBEM_E_INVALID_QUERY);
    ASSERT_EQ(com.ExecQuery(svc, u"WQL", u"select * from win32_bios", 0x30, &e), S_OK);
    WmiObject* o = nullptr;
    ULONG n = 0;
    ASSERT_EQ(com.Next(e, WBEM_INFINITE, 1, &o, &n), WBEM_S_NO_ERROR);
    ASSERT_EQ(n, 1u);
    WmiVariant v;
    ASSERT_EQ(com.Get(o, u"SMBIOSBIOSVersion", &v), WBEM_S_NO_ERROR);
    EXPECT_EQ(v.vt, VT_BSTR);
    EXPECT_EQ(v.bstr, u"1.0.0");
    EXPECT_EQ(com.Get(o, u"Nothing", &v), WBEM_E_NOT_FOUND);
    com.Release(o);
    EXPECT_EQ(com.Next(e, WBEM_INFINITE, 1, &o, &n), WBEM_S_FALSE);
    EXPECT_EQ(n, 0u);
    com.Release(e);
    com.Release(svc);
    com.Release(loc);
    com.CoUninitialize();
    com.CoUninitialize();
  })
      .join();
}

TEST(Cpu, BrandAndCount) {
  simhost::TempMachine m;
  char brand[49] = {0};
  int regs[4];
  cpuid(regs, static_cast<int>(0x80000000u));
  EXPECT_EQ(static_cast<unsigned>(regs[0]), 0x80000004u);
  for (int i = 0; i < 3; ++i) {
    cpuid(regs, static_cast<int>(0x80000002u + i));
    memcpy(brand + 16 * i, regs, 16);
  }
  EXPECT_STREQ(brand, "Intel(R) Xeon(R) Gold 6338 CPU @ 2.00GHz");
  EXPECT_EQ(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS), 16u);
  EXPECT_EQ(GetActiveProcessorCount(0), 16u);
  EXPECT_EQ(GetActiveProcessorCount(1), 0u);
}

}  // namespace
}  // namespace w32
