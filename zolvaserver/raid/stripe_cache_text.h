#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zolva {

// The device-mapper target that puts a stripe cache C in front of virtual drive V is named
// after V: "dg" + group id + "vd" + VD id, at "/dev/mapper/" + that name.
std::string stripe_cache_target_name(int32_t dg_id, int32_t vd_id);
std::string stripe_cache_target_path(int32_t dg_id, int32_t vd_id);

// "dmsetup create dgXvdY --table \"0 <sectors> stripecache <data members> <V path> <C path> 0\""
// with V's length in sectors (block_num x 8).
std::string stripe_cache_create_command(int32_t dg_id, int32_t vd_id, uint64_t block_num,
                                        int32_t data_pd_count, const std::string& vd_path,
                                        const std::string& cache_path);
// "dmsetup message /dev/mapper/dgXvdY 0 cleaner": start writing the cached data back.
std::string stripe_cache_flush_command(int32_t dg_id, int32_t vd_id);
// "dmsetup status /dev/mapper/dgXvdY".
std::string stripe_cache_status_command(int32_t dg_id, int32_t vd_id);

// Reading the status output: word 4 (from 0, words split at blanks) is the total of dirty
// blocks, word 5 the blocks written back.
enum class FlushProgress {
  kParsed,       // fraction = word 5 / word 4
  kTooFewWords,  // "Failed to parse progress string"
  kZeroTotal,    // "Failed to parse total dirty blocks" (also when word 4 is no number)
};
// Sets `fraction` only when kParsed. A caller that goes on with the command's result after a
// parse failure must have set the fraction to 0 first: a removal with the check flag would
// otherwise take an unread fraction of 1.0 for "completely flushed" and drop unwritten data.
FlushProgress parse_stripe_cache_progress(std::string_view status_output, double& fraction);

}  // namespace zolva
