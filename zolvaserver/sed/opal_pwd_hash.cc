/*
 * Derives drive credentials from passwords with PBKDF2 over HMAC-SHA-1. Each pbkdf2 call makes its
 * own Derivation, opens it and runs it once, so no key material is carried between calls. Inside,
 * make_pads prepares two keyed digest states, hmac starts from copies of them and leaves its
 * result in u_, and run folds those results into t_ and copies them out block by block. A failing
 * step ends the run with -1, and the destructor wipes the buffers on every path.
 */
#include "zolvaserver/sed/opal_pwd_hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace zolva {

namespace {

constexpr uint32_t kBlockSize = 64;   // SHA-1 input block
constexpr uint32_t kMaxLength = 640;  // limit on block and hash sizes

// "zolva.opal.admin1.v1": the drives' Admin1 credentials are set with this salt.
constexpr std::array<uint8_t, 20> kSalt = {'z', 'o', 'l', 'v', 'a', '.', 'o', 'p', 'a', 'l',
                                           '.', 'a', 'd', 'm', 'i', 'n', '1', '.', 'v', '1'};

// Owns the digest objects of one derivation and wipes the working memory when it goes.
class Derivation {
 public:
  ~Derivation() {
    // EVP_MD_CTX_free accepts null, so this also works when open() or run() stopped before all
    // contexts were made.
    for (EVP_MD_CTX* c : {base_, inner_, outer_, work_}) EVP_MD_CTX_free(c);  // wipes state
    EVP_MD_free(md_);
    OPENSSL_cleanse(key_.data(), key_.size());
    OPENSSL_cleanse(u_.data(), u_.size());
    OPENSSL_cleanse(t_.data(), t_.size());
  }

  // The empty base hash object; false when the hashing service is not available.
  bool open() {
    md_ = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    if (md_ == nullptr) return false;
    // This context is initialised but never fed any data; it stays the clean starting point that
    // other states are copied from.
    base_ = EVP_MD_CTX_new();
    return base_ != nullptr && EVP_DigestInit_ex(base_, md_, nullptr) == 1;
  }

  int32_t run(const uint8_t* password, uint32_t password_length, uint32_t iterations,
              const uint8_t* salt, uint32_t salt_length, uint8_t* output, uint32_t output_length) {
    // Zero iterations are refused before the output length is looked at, so that case gives -1
    // even when no output is asked for.
    if (base_ == nullptr || iterations == 0) return -1;
    if (output_length == 0) return 0;
    if (output == nullptr || (password == nullptr && password_length != 0) ||
        (salt == nullptr && salt_length != 0)) {
      return -1;
    }
    const int size = EVP_MD_CTX_get_size(base_);
    // The digest size must fit u_ and t_, which hold EVP_MAX_MD_SIZE bytes; SHA-1 gives 20.
    if (size <= 0 || static_cast<uint32_t>(size) > kMaxLength ||
        static_cast<uint32_t>(size) > u_.size()) {
      return -1;
    }
    hlen_ = static_cast<uint32_t>(size);
    if (!make_pads(password, password_length)) return -1;

    std::array<uint8_t, 4> index{};
    // One pass makes one digest-sized block. A 32-byte credential needs two: 20 bytes from block 1
    // and 12 from block 2, each at the full iteration count. Block numbers start at 1, as PBKDF2
    // requires.
    for (uint32_t i = 1, written = 0; written < output_length; ++i) {
      // The block number is hashed as four big-endian bytes, so block 1 is 00 00 00 01.
      index = {static_cast<uint8_t>(i >> 24), static_cast<uint8_t>(i >> 16),
               static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
      // U1 = HMAC(S || INT(i)); Uj = HMAC(Uj-1); T = U1 ^ ... ^ Uc.
      if (!hmac({{salt, salt_length}, {index.data(), index.size()}})) return -1;
      std::copy_n(u_.begin(), hlen_, t_.begin());
      // U1 is already in t_, so the loop starts at 2: 75000 iterations make 74999 passes, and a
      // count of 1 makes none.
      for (uint32_t j = 2; j <= iterations; ++j) {
        if (!hmac({{u_.data(), hlen_}})) return -1;
        for (uint32_t k = 0; k < hlen_; ++k) t_[k] ^= u_[k];
      }
      const uint32_t n = std::min(hlen_, output_length - written);
      std::memcpy(output + written, t_.data(), n);
      written += n;
    }
    return 0;
  }

 private:
  struct Chunk {
    const uint8_t* data;
    uint32_t length;
  };

  // Hashes the key pads once; every HMAC then starts from a duplicate of these keyed states.
  bool make_pads(const uint8_t* password, uint32_t password_length) {
    // HMAC pads a short key with zeros up to the 64-byte block, so the unused tail must be zero.
    key_.fill(0);
    // A password of up to 64 bytes is used as it is; from 65 bytes on, its 20-byte SHA-1 digest
    // takes its place.
    if (password_length > kBlockSize) {
      unsigned int n = 0;
      if (!duplicate(work_, base_) || EVP_DigestUpdate(work_, password, password_length) != 1 ||
          EVP_DigestFinal_ex(work_, key_.data(), &n) != 1) {
        return false;
      }
    } else if (password_length > 0) {
      std::memcpy(key_.data(), password, password_length);
    }
    std::array<uint8_t, kBlockSize> pad{};
    // Failures are collected instead of returned at once, so that the pad is wiped below in either
    // case. XOR with a known constant is easily undone, which makes the pad as secret as the key.
    bool ok = true;
    for (auto [ctx, x] : {std::pair{&inner_, uint8_t{0x36}}, std::pair{&outer_, uint8_t{0x5C}}}) {
      for (uint32_t k = 0; k < kBlockSize; ++k) pad[k] = key_[k] ^ x;
      ok = ok && duplicate(*ctx, base_) && EVP_DigestUpdate(*ctx, pad.data(), pad.size()) == 1;
    }
    OPENSSL_cleanse(pad.data(), pad.size());
    return ok;
  }

  // u_ = SHA-1(opad || SHA-1(ipad || chunks...)).
  bool hmac(std::initializer_list<Chunk> chunks) {
    unsigned int n = 0;
    if (!duplicate(work_, inner_)) return false;
    for (const Chunk& p : chunks) {
      if (p.length != 0 && EVP_DigestUpdate(work_, p.data, p.length) != 1) return false;
    }
    return EVP_DigestFinal_ex(work_, u_.data(), &n) == 1 && duplicate(work_, outer_) &&
           EVP_DigestUpdate(work_, u_.data(), hlen_) == 1 &&
           EVP_DigestFinal_ex(work_, u_.data(), &n) == 1;
  }

  // The context is made on first use and reused afterwards. Taking the pointer by reference stores
  // it in the member, where the destructor finds it.
  static bool duplicate(EVP_MD_CTX*& to, const EVP_MD_CTX* from) {
    if (to == nullptr) to = EVP_MD_CTX_new();
    return to != nullptr && EVP_MD_CTX_copy_ex(to, from) == 1;
  }

  EVP_MD* md_ = nullptr;
  EVP_MD_CTX* base_ = nullptr;
  EVP_MD_CTX* inner_ = nullptr;
  EVP_MD_CTX* outer_ = nullptr;
  EVP_MD_CTX* work_ = nullptr;
  uint32_t hlen_ = 0;
  std::array<uint8_t, kBlockSize> key_{};
  std::array<uint8_t, EVP_MAX_MD_SIZE> u_{};
  std::array<uint8_t, EVP_MAX_MD_SIZE> t_{};
};

}  // namespace

std::span<const uint8_t> opal_password_salt() {
  return {kSalt.data(), kSalt.size()};
}

int32_t COpalPwdHash_Win32::pbkdf2(const uint8_t* password, uint32_t password_length,
                                   uint32_t iterations, const uint8_t* salt, uint32_t salt_length,
                                   uint8_t* output, uint32_t output_length) {
  Derivation d;
  if (!d.open()) return -1;
  return d.run(password, password_length, iterations, salt, salt_length, output, output_length);
}

int32_t COpalPwdHash_Win32::hash(const std::vector<uint8_t>& password, uint32_t iterations,
                                 const std::vector<uint8_t>& salt, std::vector<uint8_t>& output) {
  // A longer vector keeps its size: 48 bytes stay 48 and take three blocks (20 + 20 + 8), while an
  // empty one becomes 32.
  if (output.size() < kOpalChallengeSize) output.resize(kOpalChallengeSize);
  return pbkdf2(password.data(), static_cast<uint32_t>(password.size()), iterations, salt.data(),
                static_cast<uint32_t>(salt.size()), output.data(),
                static_cast<uint32_t>(output.size()));
}

}  // namespace zolva
