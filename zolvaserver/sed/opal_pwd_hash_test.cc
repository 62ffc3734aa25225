/*
 * Checks the PBKDF2-HMAC-SHA1 derivation against the published RFC 6070 outputs and against
 * OpenSSL run on the same inputs. Two helpers wrap the two implementations so that a test can
 * compare byte vectors directly, and each helper also expects its own side's success code, 0 for
 * the class and 1 for OpenSSL. The later tests cover the HMAC key length boundaries, refused
 * parameters and the form that sizes its own output.
 */
#include "zolvaserver/sed/opal_pwd_hash.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>

#include "zolvaserver/sed/testing/opal_test_util.h"

namespace zolva {
namespace {

using testing_util::hex;

std::vector<uint8_t> derive(const std::string& password, const std::string& salt,
                            uint32_t iterations, uint32_t length) {
  std::vector<uint8_t> out(length, 0);
  // EXPECT rather than ASSERT, because a failing ASSERT returns without a value and so compiles
  // only in a function returning void.
  EXPECT_EQ(COpalPwdHash_Win32().pbkdf2(reinterpret_cast<const uint8_t*>(password.data()),
                                        static_cast<uint32_t>(password.size()), iterations,
                                        reinterpret_cast<const uint8_t*>(salt.data()),
                                        static_cast<uint32_t>(salt.size()), out.data(), length),
            0);
  return out;
}

std::vector<uint8_t> openssl(const std::string& password, std::span<const uint8_t> salt,
                             int iterations, int length) {
  std::vector<uint8_t> out(length, 0);
  EXPECT_EQ(PKCS5_PBKDF2_HMAC_SHA1(password.data(), static_cast<int>(password.size()), salt.data(),
                                   static_cast<int>(salt.size()), iterations, length, out.data()),
            1);
  return out;
}

TEST(OpalPwdHash, Rfc6070Vectors) {
  // The last case gives explicit lengths because a std::string built from the bare literal would
  // end at its first zero byte, leaving "pass" instead of 9 bytes. The 25-byte case needs a second
  // SHA-1 block, of which 5 bytes are used.
  struct Case {
    std::string password, salt;
    uint32_t iterations, length;
    const char* expected;
  } cases[] = {
      {"password", "salt", 1, 20, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
      {"password", "salt", 2, 20, "ea600e44311f192490414fa62d3027f05da0c066"},
      {"password", "salt", 4096, 20, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25,
       "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
      {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, 16,
       "56fa6aa75548099dcc37d7f03425e0c3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(derive(c.password, c.salt, c.iterations, c.length), hex(c.expected)) << c.password;
  }
}

TEST(OpalPwdHash, AgreesWithOpenSslOnTheSessionInputs) {
  const auto salt = opal_password_salt();
  ASSERT_EQ(salt.size(), 20u);
  const std::string password = "drive-secret";
  std::vector<uint8_t> out(kOpalChallengeSize, 0);
  ASSERT_EQ(COpalPwdHash_Win32().pbkdf2(reinterpret_cast<const uint8_t*>(password.data()),
                                        static_cast<uint32_t>(password.size()),
                                        kOpalPasswordIterations, salt.data(), 20, out.data(), 32),
            0);
  EXPECT_EQ(out, openssl(password, salt, kOpalPasswordIterations, 32));
}

TEST(OpalPwdHash, LongPasswordsAndPartialBlocks) {
  const std::string salt = "salt";
  const std::vector<uint8_t> s(salt.begin(), salt.end());
  const std::string long_password(100, 'k');  // reduced to its digest first
  EXPECT_EQ(derive(long_password, salt, 3, 20), openssl(long_password, s, 3, 20));
  // 64 bytes is the longest key HMAC-SHA1 uses as it stands; from 65 on the key is hashed first,
  // so this pins the boundary.
  const std::string exactly_one_block(64, 'b');
  EXPECT_EQ(derive(exactly_one_block, salt, 3, 20), openssl(exactly_one_block, s, 3, 20));
  EXPECT_EQ(derive("", salt, 3, 20), openssl("", s, 3, 20));

  // Each 20-byte block depends on its own index and not on the total length, so a shorter output
  // is a prefix of a longer one: 32 bytes are block 1 plus the first 12 bytes of block 2.
  const auto forty = derive("password", salt, 10, 40);
  const auto thirty_two = derive("password", salt, 10, 32);
  EXPECT_EQ(thirty_two, std::vector<uint8_t>(forty.begin(), forty.begin() + 32));
}

TEST(OpalPwdHash, ParameterLimits) {
  const uint8_t pw[] = {'p'};
  std::vector<uint8_t> out(8, 0xEE);
  COpalPwdHash_Win32 h;
  EXPECT_EQ(h.pbkdf2(pw, 1, 1, pw, 1, out.data(), 0), 0);
  EXPECT_EQ(out, std::vector<uint8_t>(8, 0xEE));  // length 0 writes nothing
  EXPECT_EQ(h.pbkdf2(pw, 1, 0, pw, 1, out.data(), 8), -1);
  EXPECT_EQ(h.pbkdf2(pw, 1, 1, pw, 1, nullptr, 8), -1);
}

TEST(OpalPwdHash, VectorFormGrowsTheOutput) {
  const std::vector<uint8_t> pw = {'p', 'a', 's', 's', 'w', 'o', 'r', 'd'};
  const std::vector<uint8_t> salt = {'s', 'a', 'l', 't'};
  std::vector<uint8_t> small;
  ASSERT_EQ(COpalPwdHash_Win32().hash(pw, 2, salt, small), 0);
  EXPECT_EQ(small.size(), 32u);
  EXPECT_EQ(small, openssl("password", salt, 2, 32));
  // A vector that already holds more than 32 bytes keeps its size and is filled to the end, here
  // 40 bytes.
  std::vector<uint8_t> large(40, 0);
  ASSERT_EQ(COpalPwdHash_Win32().hash(pw, 2, salt, large), 0);
  EXPECT_EQ(large, openssl("password", salt, 2, 40));
}

}  // namespace
}  // namespace zolva
