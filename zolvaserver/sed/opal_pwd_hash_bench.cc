// Drive password key derivation against OpenSSL's own PBKDF2-HMAC-SHA1 on the inputs of
// StartSession (75000 iterations, the fixed 20-byte salt, 32 bytes). Run by hand:
//   build/<dir>/bin/opal_pwd_hash_bench

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "zolvaserver/sed/opal_pwd_hash.h"

namespace {

const std::string kPassword = "a drive password of ordinary length";

// One derivation yields 32 bytes, which takes two 20-byte SHA-1 blocks, so each pass of the loop
// runs 2 x 75000 = 150000 HMAC rounds.
void BM_COpalPwdHash(benchmark::State& state) {
  const auto salt = zolva::opal_password_salt();
  std::vector<uint8_t> out(zolva::kOpalChallengeSize);
  for (auto _ : state) {
    // The hash object is built inside the timed loop and its construction is counted, while the
    // output buffer is allocated once outside.
    zolva::COpalPwdHash_Win32 h;
    const int32_t r = h.pbkdf2(
        reinterpret_cast<const uint8_t*>(kPassword.data()), static_cast<uint32_t>(kPassword.size()),
        zolva::kOpalPasswordIterations, salt.data(), static_cast<uint32_t>(salt.size()), out.data(),
        static_cast<uint32_t>(out.size()));
    // Without these two sinks the compiler could treat the derivation's outputs as unused and drop
    // the work being timed.
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_OpenSslPbkdf2(benchmark::State& state) {
  const auto salt = zolva::opal_password_salt();
  std::vector<uint8_t> out(zolva::kOpalChallengeSize);
  for (auto _ : state) {
    // OpenSSL takes its lengths and iteration count as int, hence the casts, and reports success
    // as 1 where pbkdf2 reports 0.
    const int r = PKCS5_PBKDF2_HMAC_SHA1(kPassword.data(), static_cast<int>(kPassword.size()),
                                         salt.data(), static_cast<int>(salt.size()),
                                         static_cast<int>(zolva::kOpalPasswordIterations),
                                         static_cast<int>(out.size()), out.data());
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(out.data());
  }
}

BENCHMARK(BM_COpalPwdHash)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSslPbkdf2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
