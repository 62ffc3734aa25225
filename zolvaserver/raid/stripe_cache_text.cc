/*
 * Builds the dmsetup command lines for a stripe-cache target and reads flush progress from the
 * status output. It works on strings alone and runs nothing: a caller executes the command and
 * hands its output to the parser. Names, paths and commands are all derived from the group and VD
 * ids, so create, flush and status address the same target.
 */
#include "zolvaserver/raid/stripe_cache_text.h"

#include <fmt/format.h>

#include <charconv>
#include <vector>

namespace zolva {
namespace {

// A word read as an unsigned decimal number; a word that does not start with digits is 0.
uint64_t word_number(std::string_view word) {
  // from_chars leaves value untouched when there are no digits or the number overflows, so both
  // give 0; "12ab" gives 12.
  uint64_t value = 0;
  std::from_chars(word.data(), word.data() + word.size(), value);
  return value;
}

// The words are views into text, so its buffer must outlive them. Runs of blanks yield no empty
// words.
std::vector<std::string_view> blank_split(std::string_view text) {
  std::vector<std::string_view> words;
  constexpr std::string_view kBlanks = " \t\r\n";
  size_t pos = text.find_first_not_of(kBlanks);
  while (pos != std::string_view::npos) {
    size_t end = text.find_first_of(kBlanks, pos);
    words.push_back(text.substr(pos, end == std::string_view::npos ? end : end - pos));
    pos = end == std::string_view::npos ? end : text.find_first_not_of(kBlanks, end);
  }
  return words;
}

}  // namespace

std::string stripe_cache_target_name(int32_t dg_id, int32_t vd_id) {
  return fmt::format("dg{}vd{}", dg_id, vd_id);
}

std::string stripe_cache_target_path(int32_t dg_id, int32_t vd_id) {
  return "/dev/mapper/" + stripe_cache_target_name(dg_id, vd_id);
}

std::string stripe_cache_create_command(int32_t dg_id, int32_t vd_id, uint64_t block_num,
                                        int32_t data_pd_count, const std::string& vd_path,
                                        const std::string& cache_path) {
  // Each block is 8 sectors: 1000 blocks give 8000. The quotes keep the table, which contains
  // blanks, together as one argument.
  return fmt::format("dmsetup create dg{}vd{} --table \"0 {} stripecache {} {} {} 0\"", dg_id,
                     vd_id, block_num * 8, data_pd_count, vd_path, cache_path);
}

std::string stripe_cache_flush_command(int32_t dg_id, int32_t vd_id) {
  return fmt::format("dmsetup message {} 0 cleaner", stripe_cache_target_path(dg_id, vd_id));
}

std::string stripe_cache_status_command(int32_t dg_id, int32_t vd_id) {
  return "dmsetup status " + stripe_cache_target_path(dg_id, vd_id);
}

FlushProgress parse_stripe_cache_progress(std::string_view status_output, double& fraction) {
  std::vector<std::string_view> words = blank_split(status_output);
  // Words up to index 5 are read below; further words are ignored.
  if (words.size() < 6) return FlushProgress::kTooFewWords;
  uint64_t total = word_number(words[4]);
  uint64_t written = word_number(words[5]);
  if (total == 0) return FlushProgress::kZeroTotal;
  // Converted before dividing, since 150 / 200 in integers would be 0.
  fraction = static_cast<double>(written) / static_cast<double>(total);
  return FlushProgress::kParsed;
}

}  // namespace zolva
