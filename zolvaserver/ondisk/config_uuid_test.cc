/*
 * Checks the byte order of the UUID text, the range of the random halves and the order in which
 * the halves are drawn.
 */
#include "zolvaserver/ondisk/config_uuid.h"

#include <gtest/gtest.h>

#include <set>

#include "zolvaapi.pb.h"

namespace zolva {
namespace {

TEST(ConfigUuid, TextTakesTheBytesLowestFirst) {
  EXPECT_EQ(config_uuid_text(0x2123456789ABCDEFull, 0x3FEDCBA987654321ull),
            "efcdab89-6745-2321-2143-6587a9cbed3f");
  zvapi::ZolvaConfig config;
  EXPECT_EQ(config_uuid_text(config), "00000000-0000-0000-0000-000000000000");
}

TEST(ConfigUuid, HalvesAreDrawnFromTheRange) {
  std::set<uint64_t> seen;
  for (int i = 0; i < 200; ++i) {
    uint64_t half = random_uuid_half();
    ASSERT_GE(half, kUuidHalfMin);
    ASSERT_LE(half, kUuidHalfMax);
    seen.insert(half);
  }
  // At most 9 of the 200 draws may repeat an earlier one. An engine with a constant seed would
  // return the same value each time and leave a set of size 1.
  EXPECT_GT(seen.size(), 190u);  // a fresh seed per draw
}

TEST(ConfigUuid, AssignDrawsLowThenHigh) {
  uint64_t next = 0x2000000000000001ull;
  zvapi::ZolvaConfig config;
  // The lambda counts up through a reference, so swapped draws would show as swapped halves.
  assign_new_config_uuid(config, [&] { return next++; });
  EXPECT_EQ(config.uuid_low(), 0x2000000000000001ull);
  EXPECT_EQ(config.uuid_high(), 0x2000000000000002ull);
}

}  // namespace
}  // namespace zolva
