/*
 * Works out drive group sizes from the RAID level table: each function looks the mode up, takes
 * the number of data members from the entry and converts between 4096-byte blocks and 512-byte
 * sectors. Striped mirrors have their own formulas, since each block is held twice across the
 * members.
 */
#include "zolvaserver/raid/dg_geometry.h"

#include <spdlog/spdlog.h>

#include "zolvaapi.pb.h"
#include "zolvaserver/base/raid_level.h"

namespace zolva {

uint32_t dg_parity_count(int32_t mode) {
  const RaidLevel* level = raid_level(mode);
  return level ? level->parity_members : 0;
}

int32_t data_pd_count(int32_t mode, size_t n) {
  const RaidLevel* level = raid_level(mode);
  return level ? level->data_members_of(n) : -1;
}

std::optional<uint64_t> required_pd_sects(int32_t dg_id, int32_t mode, size_t n,
                                          uint64_t block_num) {
  const RaidLevel* level = raid_level(mode);
  if (!level) {
    spdlog::error("Unknown DG{} mode: {}", dg_id, mode);
    return std::nullopt;
  }
  int32_t data = level->data_members_of(n);
  // Zero would divide by zero below, and a negative count would become a huge unsigned divisor.
  if (data <= 0) return std::nullopt;
  // Striped mirrors: each member holds its pair's share, two copies of the group's blocks
  // over the n members.
  if (level->layout == RaidLayout::kStripedMirrors) return 2 * block_num / n * 8;
  // For example, 375 blocks over 3 data members are 125 blocks each, or 1000 sectors.
  return block_num / static_cast<uint64_t>(data) * 8;
}

std::optional<uint64_t> sync_total_sects(int32_t dg_id, int32_t mode, size_t n, uint64_t block_num,
                                         uint32_t flags) {
  const RaidLevel* level = raid_level(mode);
  if (level && level->layout == RaidLayout::kStripedMirrors) {
    // This branch divides by n itself and does not pass the check in required_pd_sects.
    if (n == 0) return std::nullopt;
    uint64_t share = 2 * block_num / n;
    return (flags & zvapi::DGF_ZERO_INIT) ? share * 8 : share * 4;
  }
  // An unknown mode also ends up here, and required_pd_sects logs it and gives no value.
  return required_pd_sects(dg_id, mode, n, block_num);
}

std::optional<uint64_t> new_dg_block_num(int32_t mode, size_t n, uint64_t min_nr_sects) {
  const RaidLevel* level = raid_level(mode);
  if (!level) return std::nullopt;
  if (level->layout == RaidLayout::kStripedMirrors) return n * (min_nr_sects / 16);
  const int32_t data = level->data_members_of(n);
  if (data < 0) return std::nullopt;
  return static_cast<uint64_t>(data) * (min_nr_sects / 8);
}

}  // namespace zolva
