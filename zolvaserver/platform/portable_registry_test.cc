// The registry and security-descriptor calls of the platform layer as both flavours of w32 must
// answer them (see portable_files_test.cc): a key and a folder of the test's own.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "w32/w32.h"
#include "zolvaserver/platform/files.h"
#include "zolvaserver/platform/testing/scratch_folder.h"

namespace zolva {
namespace {

class PortableRegistry : public ::testing::Test {
 protected:
  testing::ScratchFolder dir;  // on the simulated machine, the machine the key lies in
  testing::ScratchKey key;

  w32::LSTATUS get(const char* name, w32::DWORD flags, void* data, w32::DWORD* size,
                   w32::DWORD* type = nullptr) {
    return w32::RegGetValueA(w32::HKEY_LOCAL_MACHINE, key.path().c_str(), name, flags, type, data,
                             size);
  }
};

TEST_F(PortableRegistry, CreateSetAndGet) {
  w32::HKEY h = nullptr;
  w32::DWORD disposition = 0;
  ASSERT_EQ(
      w32::RegCreateKeyExA(w32::HKEY_LOCAL_MACHINE, key.path().c_str(), 0, nullptr,
                           w32::REG_OPTION_NON_VOLATILE, w32::KEY_SET_VALUE | w32::KEY_WOW64_64KEY,
                           nullptr, &h, &disposition),
      w32::ERROR_SUCCESS);
  EXPECT_EQ(disposition, static_cast<w32::DWORD>(w32::REG_CREATED_NEW_KEY));
  const w32::DWORD seven = 7;
  EXPECT_EQ(w32::RegSetValueExA(h, "Seven", 0, w32::REG_DWORD,
                                reinterpret_cast<const w32::BYTE*>(&seven), 4),
            w32::ERROR_SUCCESS);
  const char name[] = "h\xc3\xa9llo";
  EXPECT_EQ(w32::RegSetValueExA(h, "Name", 0, w32::REG_SZ, reinterpret_cast<const w32::BYTE*>(name),
                                sizeof name),
            w32::ERROR_SUCCESS);
  EXPECT_EQ(w32::RegCloseKey(h), w32::ERROR_SUCCESS);

  ASSERT_EQ(w32::RegCreateKeyExA(w32::HKEY_LOCAL_MACHINE, key.path().c_str(), 0, nullptr,
                                 w32::REG_OPTION_NON_VOLATILE, w32::KEY_SET_VALUE, nullptr, &h,
                                 &disposition),
            w32::ERROR_SUCCESS);
  EXPECT_EQ(disposition, static_cast<w32::DWORD>(w32::REG_OPENED_EXISTING_KEY));
  w32::RegCloseKey(h);

  w32::DWORD v = 0, size = sizeof v, type = 0;
  ASSERT_EQ(get("Seven", w32::RRF_RT_REG_DWORD | w32::RRF_SUBKEY_WOW6464KEY, &v, &size, &type),
            w32::ERROR_SUCCESS);
  EXPECT_EQ(v, 7u);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(type, static_cast<w32::DWORD>(w32::REG_DWORD));
  EXPECT_EQ(get("seven", w32::RRF_RT_REG_DWORD, &v, &size), w32::ERROR_SUCCESS);  // any case
  char text[16] = {0};
  size = sizeof text;
  ASSERT_EQ(get("Name", w32::RRF_RT_REG_SZ, text, &size), w32::ERROR_SUCCESS);
  EXPECT_EQ(std::string(text), name);
  EXPECT_EQ(size, sizeof name);
}

TEST_F(PortableRegistry, GetValueRefusals) {
  w32::HKEY h = nullptr;
  ASSERT_EQ(
      w32::RegCreateKeyExA(w32::HKEY_LOCAL_MACHINE, key.path().c_str(), 0, nullptr,
                           w32::REG_OPTION_NON_VOLATILE, w32::KEY_SET_VALUE, nullptr, &h, nullptr),
      w32::ERROR_SUCCESS);
  const w32::DWORD two = 2;
  ASSERT_EQ(w32::RegSetValueExA(h, "Mode", 0, w32::REG_DWORD,
                                reinterpret_cast<const w32::BYTE*>(&two), 4),
            w32::ERROR_SUCCESS);
  w32::RegCloseKey(h);
  w32::DWORD v = 0, size = sizeof v;
  EXPECT_EQ(get("Missing", w32::RRF_RT_REG_DWORD, &v, &size), w32::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(w32::RegGetValueA(w32::HKEY_LOCAL_MACHINE, (key.path() + "\\Nope").c_str(), "Mode",
                              w32::RRF_RT_REG_DWORD, nullptr, &v, &size),
            w32::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(get("Mode", w32::RRF_RT_REG_SZ, &v, &size), w32::ERROR_UNSUPPORTED_TYPE);
  EXPECT_EQ(get("Mode", 0, &v, &size), w32::ERROR_UNSUPPORTED_TYPE);   // no type allowed
  EXPECT_EQ(get("Missing", 0, &v, &size), w32::ERROR_FILE_NOT_FOUND);  // looked up first
  uint16_t small = 0;
  size = sizeof small;
  EXPECT_EQ(get("Mode", w32::RRF_RT_REG_DWORD, &small, &size), w32::ERROR_MORE_DATA);
  EXPECT_EQ(size, 4u);
  size = 0;
  EXPECT_EQ(get("Mode", w32::RRF_RT_ANY, nullptr, &size), w32::ERROR_SUCCESS);
  EXPECT_EQ(size, 4u);
}

// The descriptors the product writes parse; a wrong revision or a missing result is refused.
TEST_F(PortableRegistry, SecurityDescriptors) {
  w32::PSECURITY_DESCRIPTOR d = nullptr;
  ASSERT_TRUE(w32::ConvertStringSecurityDescriptorToSecurityDescriptorA(
      kAdministratorsOnlySddl, w32::SDDL_REVISION_1, &d, nullptr));
  EXPECT_NE(d, nullptr);
  EXPECT_EQ(w32::LocalFree(d), nullptr);
  EXPECT_FALSE(w32::ConvertStringSecurityDescriptorToSecurityDescriptorA(
      kAdministratorsOnlySddl, w32::SDDL_REVISION_1, nullptr, nullptr));
  EXPECT_EQ(w32::GetLastError(), w32::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(restrict_to_administrators(dir.path("missing")), -2);
  ASSERT_EQ(write_file(dir.path("store"), "x"), 0);
  EXPECT_EQ(restrict_to_administrators(dir.path("store")), 0);
  EXPECT_EQ(restrict_to_administrators(dir.path("")), 0);  // a folder too
}

// The log folder: an absent one (and its absent parents) is made, then restricted; an existing
// one is restricted alone; a file at its name, or a parent that cannot be made, is no folder.
TEST_F(PortableRegistry, PrivateFolders) {
  struct Case {
    const char* name;
    const char* path;  // below the scratch folder
    PrivateFolder::Step failed;
    bool created;
  };
  ASSERT_EQ(write_file(dir.path("file"), "x"), 0);
  ASSERT_TRUE(w32::CreateDirectoryA(dir.path("there").c_str(), nullptr));
  const Case cases[] = {
      {"absent", "logs", PrivateFolder::kDone, true},
      {"absent with parents", "a\\b\\logs", PrivateFolder::kDone, true},
      {"existing", "there", PrivateFolder::kDone, false},
      {"a file at its name", "file", PrivateFolder::kCreate, false},
      {"a file at a parent's name", "file\\logs", PrivateFolder::kCreate, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.path(c.path);
    const PrivateFolder r = make_private_folder(path);
    EXPECT_EQ(r.failed, c.failed);
    EXPECT_EQ(r.created, c.created);
    if (c.failed == PrivateFolder::kDone) {
      EXPECT_EQ(r.error, 0u);
      const w32::DWORD attributes = w32::GetFileAttributesA(path.c_str());
      ASSERT_NE(attributes, w32::INVALID_FILE_ATTRIBUTES);
      EXPECT_NE(attributes & w32::FILE_ATTRIBUTE_DIRECTORY, 0u);
      // Made once: the second call finds it and restricts it again.
      const PrivateFolder again = make_private_folder(path);
      EXPECT_EQ(again.failed, PrivateFolder::kDone);
      EXPECT_FALSE(again.created);
    } else {
      EXPECT_NE(r.error, 0u);
    }
  }
}

}  // namespace
}  // namespace zolva
