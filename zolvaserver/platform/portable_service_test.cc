// The service-control calls of the service host as both flavours of w32 must answer them (see
// portable_files_test.cc), on a service of the test's own (ScratchService): installed,
// configured and removed as `zolva_server install` and `uninstall` do. Starting it, and the
// dispatcher and status reports of a running service, need the program run by the service
// manager as a service: not here.
#include <gtest/gtest.h>

#include <string>

#include "scm/scm.h"
#include "w32/w32.h"
#include "zolvaserver/platform/testing/scratch_folder.h"

namespace zolva {
namespace {

w32::wstring wide(const std::string& ascii) {
  return w32::wstring(ascii.begin(), ascii.end());
}

class PortableService : public ::testing::Test {
 protected:
  void SetUp() override {
    manager = w32::OpenSCManagerW(nullptr, nullptr, w32::SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr) << w32::GetLastError();
    w32::WCHAR path[260];
    ASSERT_GT(w32::GetModuleFileNameW(nullptr, path, 260), 0u);
    command = W("\"") + w32::wstring(path) + W("\"");
  }
  void TearDown() override {
    if (manager != nullptr) w32::CloseServiceHandle(manager);
  }

  w32::SC_HANDLE create(const w32::wstring& name) {
    return w32::CreateServiceW(manager, name.c_str(), name.c_str(), w32::SERVICE_ALL_ACCESS,
                               w32::SERVICE_WIN32_OWN_PROCESS, w32::SERVICE_DEMAND_START,
                               w32::SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr,
                               nullptr, nullptr, nullptr);
  }

  testing::ScratchService scratch;
  const w32::wstring name = wide(scratch.name());
  w32::SC_HANDLE manager = nullptr;
  w32::wstring command;  // this program, quoted, as the service host installs itself
};

TEST_F(PortableService, InstallConfigureAndRemove) {
  w32::SC_HANDLE service = create(name);
  ASSERT_NE(service, nullptr) << w32::GetLastError();
  EXPECT_TRUE(w32::CloseServiceHandle(service));
  EXPECT_EQ(create(name), nullptr);
  EXPECT_EQ(w32::GetLastError(), w32::ERROR_SERVICE_EXISTS);

  service = w32::OpenServiceW(manager, name.c_str(), w32::SERVICE_ALL_ACCESS);
  ASSERT_NE(service, nullptr) << w32::GetLastError();
  w32::SERVICE_PRESHUTDOWN_INFO info{180000};
  EXPECT_TRUE(w32::ChangeServiceConfig2W(service, w32::SERVICE_CONFIG_PRESHUTDOWN_INFO, &info))
      << w32::GetLastError();
  EXPECT_TRUE(w32::CloseServiceHandle(service));

  // Removal needs DELETE access.
  service = w32::OpenServiceW(manager, name.c_str(), w32::SERVICE_CHANGE_CONFIG);
  ASSERT_NE(service, nullptr) << w32::GetLastError();
  EXPECT_FALSE(w32::DeleteService(service));
  EXPECT_EQ(w32::GetLastError(), w32::ERROR_ACCESS_DENIED);
  EXPECT_TRUE(w32::CloseServiceHandle(service));
  service = w32::OpenServiceW(manager, name.c_str(), w32::DELETE);
  ASSERT_NE(service, nullptr) << w32::GetLastError();
  EXPECT_TRUE(w32::DeleteService(service)) << w32::GetLastError();
  EXPECT_TRUE(w32::CloseServiceHandle(service));
  EXPECT_EQ(w32::OpenServiceW(manager, name.c_str(), w32::DELETE), nullptr);
  EXPECT_EQ(w32::GetLastError(), w32::ERROR_SERVICE_DOES_NOT_EXIST);
}

TEST_F(PortableService, Refusals) {
  EXPECT_EQ(w32::OpenServiceW(manager, name.c_str(), w32::SERVICE_ALL_ACCESS), nullptr);
  EXPECT_EQ(w32::GetLastError(), w32::ERROR_SERVICE_DOES_NOT_EXIST);
  // A name with a slash or a backslash names no service.
  for (const w32::wstring& bad : {name + W("\\x"), name + W("/x")}) {
    EXPECT_EQ(create(bad), nullptr);
    EXPECT_EQ(w32::GetLastError(), w32::ERROR_INVALID_NAME);
  }
  EXPECT_FALSE(w32::CloseServiceHandle(nullptr));
  EXPECT_EQ(w32::GetLastError(), w32::ERROR_INVALID_HANDLE);
}

// A program the service manager did not start is no service: its dispatcher cannot connect.
TEST_F(PortableService, TheDispatcherOfAProgramNotStartedAsAService) {
  w32::WCHAR service_name[64];
  const w32::wstring own = name;
  ASSERT_LT(own.size(), 64u);
  std::copy(own.begin(), own.end(), service_name);
  service_name[own.size()] = 0;
  const w32::SERVICE_TABLE_ENTRYW table[] = {{service_name, [](w32::DWORD, w32::LPWSTR*) {}},
                                             {nullptr, nullptr}};
  EXPECT_FALSE(w32::StartServiceCtrlDispatcherW(table));
  EXPECT_EQ(w32::GetLastError(), w32::ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
}

}  // namespace
}  // namespace zolva
