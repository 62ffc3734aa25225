/*
 * Checks the exact command strings and the three outcomes of the progress parser without a port or
 * a machine. The strings are compared in full because dmsetup receives them as they are.
 */
#include "zolvaserver/raid/stripe_cache_text.h"

#include <gtest/gtest.h>

namespace zolva {
namespace {

TEST(StripeCacheText, TargetAndCommands) {
  EXPECT_EQ(stripe_cache_target_name(1, 3), "dg1vd3");
  EXPECT_EQ(stripe_cache_target_path(0, 7), "/dev/mapper/dg0vd7");
  // 1000 blocks appear as 8000 sectors, and the VD's path comes before the cache's.
  EXPECT_EQ(stripe_cache_create_command(1, 3, 1000, 2, "\\\\.\\PhysicalDrive4", "/dev/zv0n1"),
            "dmsetup create dg1vd3 --table \"0 8000 stripecache 2 \\\\.\\PhysicalDrive4 "
            "/dev/zv0n1 0\"");
  EXPECT_EQ(stripe_cache_flush_command(2, 0), "dmsetup message /dev/mapper/dg2vd0 0 cleaner");
  EXPECT_EQ(stripe_cache_status_command(2, 0), "dmsetup status /dev/mapper/dg2vd0");
}

TEST(StripeCacheText, FlushProgress) {
  struct Row {
    const char* output;
    FlushProgress result;
    double fraction;
  };
  // Covers extra words, tabs and repeated blanks, five words instead of six, and a total that is
  // zero or no number.
  for (Row r : {Row{"0 8000 stripecache 2 1000 500\n", FlushProgress::kParsed, 0.5},
                Row{"0 8000 stripecache 2 64 64 extra words", FlushProgress::kParsed, 1.0},
                Row{"  0\t8000  stripecache 2 10 0", FlushProgress::kParsed, 0.0},
                Row{"0 8000 stripecache 2 1000", FlushProgress::kTooFewWords, -1},
                Row{"", FlushProgress::kTooFewWords, -1},
                Row{"0 8000 stripecache 2 0 0", FlushProgress::kZeroTotal, -1},
                Row{"0 8000 stripecache 2 none 5", FlushProgress::kZeroTotal, -1}}) {
    SCOPED_TRACE(r.output);
    // Two unsigned counts cannot give -1, so finding it afterwards proves that a failed parse left
    // the fraction alone.
    double fraction = -1;
    EXPECT_EQ(parse_stripe_cache_progress(r.output, fraction), r.result);
    EXPECT_DOUBLE_EQ(fraction, r.fraction);
  }
}

}  // namespace
}  // namespace zolva
