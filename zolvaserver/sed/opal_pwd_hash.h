#pragma once
// Drive password key derivation: PBKDF2 over HMAC-SHA-1. The platform's hashing service is
// OpenSSL's SHA-1 digest; the HMAC and PBKDF2 steps are ours.
//
// The credential presented as HostChallenge is PBKDF2(password, opal_password_salt(), 75000
// iterations, 32 bytes). The salt is the same for every drive and every call: a drive whose
// Admin1 credential was set with another salt is not unlocked.

#include <cstdint>
#include <span>
#include <vector>

namespace zolva {

inline constexpr uint32_t kOpalPasswordIterations = 75000;
inline constexpr uint32_t kOpalChallengeSize = 32;

// The fixed 20-byte salt.
std::span<const uint8_t> opal_password_salt();

class COpalPwdHash {
 public:
  virtual ~COpalPwdHash() = default;
  // Byte-vector form: grows `output` to at least 32 bytes, then derives `output.size()` bytes.
  virtual int32_t hash(const std::vector<uint8_t>& password, uint32_t iterations,
                       const std::vector<uint8_t>& salt, std::vector<uint8_t>& output) = 0;
  // 0 on success, -1 on failure (then the output is not usable). An output length of 0
  // returns 0 and writes nothing.
  virtual int32_t pbkdf2(const uint8_t* password, uint32_t password_length, uint32_t iterations,
                         const uint8_t* salt, uint32_t salt_length, uint8_t* output,
                         uint32_t output_length) = 0;
};

// Made for one derivation. Every key pad and intermediate block is wiped before returning.
class COpalPwdHash_Win32 : public COpalPwdHash {
 public:
  int32_t hash(const std::vector<uint8_t>& password, uint32_t iterations,
               const std::vector<uint8_t>& salt, std::vector<uint8_t>& output) override;
  int32_t pbkdf2(const uint8_t* password, uint32_t password_length, uint32_t iterations,
                 const uint8_t* salt, uint32_t salt_length, uint8_t* output,
                 uint32_t output_length) override;
};

}  // namespace zolva
