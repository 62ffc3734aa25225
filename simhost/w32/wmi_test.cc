/*
 * Drives the WMI backend through whole call sequences, from COM initialisation to the last
 * release, and checks the exact HRESULT of right and wrong steps, then checks the simulated
 * processor. Each WMI test runs its calls on a thread of its own, because COM initialisation
 * belongs to the thread and must start from nothing. Every step needs the object the step before
 * gave, so those steps are ASSERTs, which leave only the thread's lambda, while refused calls are
 * EXPECTs and let the sequence go on.
 */
#include "w32/wmi.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "simhost/machine/temp_machine.h"
#include "w32/w32.h"

namespace w32 {
namespace {

// The backend enforces COM's rules: security once per process, COM per thread, known classes.
TEST(Wmi, BackendFollowsComRules) {
  simhost::TempMachine m;
  reset_wmi_security_for_testing();  // whichever test of the program came first
  WmiBackend& com = wmi_backend();
  std::thread([&] {  // a fresh thread: COM not initialised there yet
    WmiLocator* loc = nullptr;
    EXPECT_EQ(com.CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IWbemLocator, &loc),
              CO_E_NOTINITIALIZED);
    // The first call initialises the thread, the second only nests, and a different apartment
    // model is refused without changing the first.
    EXPECT_EQ(com.CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    EXPECT_EQ(com.CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
    EXPECT_EQ(com.CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
    EXPECT_EQ(com.CoInitializeSecurity(nullptr, -1, nullptr, 0, 3, nullptr, 0, nullptr), S_OK);
    EXPECT_EQ(com.CoInitializeSecurity(nullptr, -1, nullptr, 0, 3, nullptr, 0, nullptr),
              RPC_E_TOO_LATE);
    // An interface id passed as the class id: well formed, but no registered class has it.
    EXPECT_EQ(com.CoCreateInstance(IID_IWbemLocator, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IWbemLocator, &loc),
              REGDB_E_CLASSNOTREG);
    ASSERT_EQ(com.CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IWbemLocator, &loc),
              S_OK);
    WmiServices* svc = nullptr;
    // The failed connect comes before the good one, which also shows that lower-case namespace
    // names are accepted.
    EXPECT_EQ(com.ConnectServer(loc, u"ROOT\\NOPE", &svc), WBEM_E_INVALID_NAMESPACE);
    ASSERT_EQ(com.ConnectServer(loc, u"root\\cimv2", &svc), S_OK);
    WmiEnumerator* e = nullptr;
    // 0x30 is WBEM_FLAG_RETURN_IMMEDIATELY (0x10) with WBEM_FLAG_FORWARD_ONLY (0x20).
    EXPECT_EQ(com.ExecQuery(svc, u"WQL", u"SELECT * FROM Win32_Nothing", 0x30, &e),
              WBEM_E_INVALID_CLASS);
    // The class exists this time, so the query language alone causes the refusal.
    EXPECT_EQ(com.ExecQuery(svc, u"SQL", u"SELECT * FROM Win32_BIOS", 0x30, &e),
              WBEM_E_INVALID_QUERY_TYPE);
    // Language and class are both good here; the backend refuses a list of properties and wants
    // SELECT *.
    EXPECT_EQ(com.ExecQuery(svc, u"WQL", u"SELECT Name FROM Win32_BIOS", 0x30, &e),
              WBEM_E_INVALID_QUERY);
    // Keywords and class name match without regard to case.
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
    // The table holds one BIOS object, so the second Next is already at the end.
    EXPECT_EQ(com.Next(e, WBEM_INFINITE, 1, &o, &n), WBEM_S_FALSE);
    EXPECT_EQ(n, 0u);
    com.Release(e);
    com.Release(svc);
    com.Release(loc);
    // Two calls balance the S_OK and the S_FALSE above; the RPC_E_CHANGED_MODE call failed and
    // needs none.
    com.CoUninitialize();
    com.CoUninitialize();
  })
      .join();
}

// The IPMI provider's method call: class, method parameters, typed Put, the call on the instance.
TEST(Wmi, IpmiProviderRequestResponse) {
  simhost::TempMachine m;
  {
    const std::string path = m.root() + "/host.json";
    std::ifstream in(path);
    auto host = nlohmann::json::parse(in);
    // One raw answer: netfn 0x30 with cmd 0x70 returns the data bytes 0A 0B.
    host["bmc"] = {{"raw", {{{"netfn", "0x30"}, {"cmd", "0x70"}, {"data", "0a0b"}}}}};
    // The temporary stream closes at the end of the statement, so the whole file is on disk before
    // the backend is used.
    std::ofstream(path) << host.dump();
  }
  WmiBackend& com = wmi_backend();
  std::thread([&] {
    ASSERT_EQ(com.CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    WmiLocator* loc = nullptr;
    ASSERT_EQ(com.CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IWbemLocator, &loc),
              S_OK);
    WmiServices* svc = nullptr;
    ASSERT_EQ(com.ConnectServer(loc, u"root\\wmi", &svc), S_OK);
    WmiEnumerator* e = nullptr;
    ASSERT_EQ(com.ExecQuery(svc, u"WQL", u"SELECT * FROM Microsoft_IPMI", 0x30, &e), S_OK);
    WmiObject* instance = nullptr;
    ULONG n = 0;
    ASSERT_EQ(com.Next(e, WBEM_INFINITE, 1, &instance, &n), WBEM_S_NO_ERROR);
    WmiVariant relpath;
    ASSERT_EQ(com.Get(instance, u"__RELPATH", &relpath), S_OK);
    // The literal is escaped once more for C++: the path itself holds two backslashes at each
    // separator.
    EXPECT_EQ(relpath.bstr, u"Microsoft_IPMI.InstanceName=\"ROOT\\\\SYSTEM\\\\0001_0\"");
    com.Release(instance);
    com.Release(e);

    WmiObject* cls = nullptr;
    EXPECT_EQ(com.GetObject(svc, u"Win32_BIOS", &cls), WBEM_E_NOT_FOUND);
    ASSERT_EQ(com.GetObject(svc, u"Microsoft_IPMI", &cls), S_OK);
    WmiObject* sig = nullptr;
    EXPECT_EQ(com.GetMethod(cls, u"Reset", &sig), WBEM_E_NOT_FOUND);
    ASSERT_EQ(com.GetMethod(cls, u"RequestResponse", &sig), S_OK);
    com.Release(cls);
    WmiObject* params = nullptr;
    ASSERT_EQ(com.SpawnInstance(sig, &params), S_OK);
    // int_value is wider than a byte, so this helper can also build the out-of-range 256 tried
    // below.
    auto byte = [](int v) {
      WmiVariant out;
      out.vt = VT_UI1;
      out.int_value = v;
      return out;
    };
    WmiVariant text;
    text.vt = VT_BSTR;
    EXPECT_EQ(com.Put(params, u"Command", text), WBEM_E_TYPE_MISMATCH);
    EXPECT_EQ(com.Put(params, u"Command", byte(256)), WBEM_E_TYPE_MISMATCH);
    // Bus is not among the parameters that ipmi_method_params lists for RequestResponse.
    EXPECT_EQ(com.Put(params, u"Bus", byte(0)), WBEM_E_NOT_FOUND);
    WmiVariant data;
    data.vt = VT_ARRAY | VT_UI1;
    data.bytes = {0x0C, 0x01};
    WmiVariant size;
    size.vt = VT_I4;
    size.int_value = 3;  // more than the array holds
    // The pairs hold copies of the variants, so a later change to size reaches the parameters only
    // through another Put. Put accepts 3 because it is a valid VT_I4; only ExecMethod compares it
    // with the array.
    for (auto [name, value] : {std::pair<const char16_t*, WmiVariant>{u"Command", byte(0x70)},
                               {u"NetworkFunction", byte(0x30)},
                               {u"Lun", byte(0)},
                               {u"ResponderAddress", byte(0x20)},
                               {u"RequestDataSize", size},
                               {u"RequestData", data}})
      ASSERT_EQ(com.Put(params, name, value), S_OK);
    WmiObject* out = nullptr;
    const std::u16string path = relpath.bstr;
    EXPECT_EQ(com.ExecMethod(svc, path, u"RequestResponse", params, &out),
              WBEM_E_INVALID_PARAMETER);
    size.int_value = 2;
    ASSERT_EQ(com.Put(params, u"RequestDataSize", size), S_OK);
    // The parameters are good by now, so the unknown instance name is what fails.
    EXPECT_EQ(
        com.ExecMethod(svc, u"Microsoft_IPMI.InstanceName=\"x\"", u"RequestResponse", params, &out),
        WBEM_E_NOT_FOUND);
    ASSERT_EQ(com.ExecMethod(svc, path, u"RequestResponse", params, &out), S_OK);
    WmiVariant v;
    ASSERT_EQ(com.Get(out, u"CompletionCode", &v), S_OK);
    EXPECT_EQ(v.vt, VT_UI1);
    EXPECT_EQ(v.int_value, 0);
    ASSERT_EQ(com.Get(out, u"ResponseData", &v), S_OK);
    EXPECT_EQ(v.vt, VT_ARRAY | VT_UI1);
    // Completion code 0 comes first, followed by the configured 0A 0B.
    EXPECT_EQ(v.bytes, (std::vector<uint8_t>{0x00, 0x0A, 0x0B}));
    com.Release(out);
    // Another responder than the BMC: nothing answers.
    ASSERT_EQ(com.Put(params, u"ResponderAddress", byte(0x22)), S_OK);
    // 0x22 is a valid byte and passes the parameter checks, so the silence shows as a timeout and
    // not as an invalid parameter.
    EXPECT_EQ(com.ExecMethod(svc, path, u"RequestResponse", params, &out),
              HRESULT_FROM_WIN32(ERROR_SEM_TIMEOUT));
    com.Release(params);
    com.Release(sig);
    com.Release(svc);
    com.Release(loc);
    com.CoUninitialize();
  }).join();
}

TEST(Cpu, BrandAndCount) {
  simhost::TempMachine m;
  // Three leaves of 16 bytes make 48 characters, and the last byte stays zero to end the text.
  char brand[49] = {0};
  int regs[4];
  cpuid(regs, static_cast<int>(0x80000000u));
  // The highest extended leaf must reach 0x80000004, since the brand text fills leaves 0x80000002
  // to 0x80000004.
  EXPECT_EQ(static_cast<unsigned>(regs[0]), 0x80000004u);
  for (int i = 0; i < 3; ++i) {
    cpuid(regs, static_cast<int>(0x80000002u + i));
    memcpy(brand + 16 * i, regs, 16);
  }
  EXPECT_STREQ(brand, "Intel(R) Xeon(R) Gold 6338 CPU @ 2.00GHz");
  // All 16 processors are in group 0, so the total equals that group's count and group 1 has none.
  EXPECT_EQ(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS), 16u);
  EXPECT_EQ(GetActiveProcessorCount(0), 16u);
  EXPECT_EQ(GetActiveProcessorCount(1), 0u);
}

}  // namespace
}  // namespace w32
