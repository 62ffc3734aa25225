#include "zolvaserver/raid/dg_geometry.h"

#include <spdlog/spdlog.h>

#include "zolvaapi.pb.h"

namespace zolva {

uint32_t dg_parity_count(int32_t mode) {
  if (mode == zvapi::DGM_RAID6) return 2;
  if (mode == zvapi::DGM_RAID5) return 1;
  return 0;
}

int32_t data_pd_count(int32_t mode, size_t n) {
  const auto count = static_cast<int32_t>(n);
  switch (mode) {
    case zvapi::DGM_RAID0:
    case zvapi::DGM_RAID10:
      return count;
    case zvapi::DGM_RAID1:
      return 1;
    case zvapi::DGM_RAID5:
      return count - 1;
    case zvapi::DGM_RAID6:
      return count - 2;
    default:
      return -1;
  }
}

std::optional<uint64_t> required_pd_sects(int32_t dg_id, int32_t mode, size_t n,
                                          uint64_t block_num) {
  if (mode < zvapi::DGM_RAID0 || mode > zvapi::DGM_RAID6) {
    spdlog::error("Unknown DG{} mode: {}", dg_id, mode);
    return std::nullopt;
  }
  int32_t data = data_pd_count(mode, n);
  if (data <= 0) return std::nullopt;
  switch (mode) {
    case zvapi::DGM_RAID1:
      return block_num * 8;
    case zvapi::DGM_RAID10:
      return 2 * block_num / n * 8;
    default:
      return block_num / static_cast<uint64_t>(data) * 8;
  }
}

std::optional<uint64_t> sync_total_sects(int32_t dg_id, int32_t mode, size_t n, uint64_t block_num,
                                         uint32_t flags) {
  if (mode == zvapi::DGM_RAID10) {
    if (n == 0) return std::nullopt;
    uint64_t share = 2 * block_num / n;
    return (flags & zvapi::DGF_ZERO_INIT) ? share * 8 : share * 4;
  }
  return required_pd_sects(dg_id, mode, n, block_num);
}

std::optional<uint64_t> new_dg_block_num(int32_t mode, size_t n, uint64_t min_nr_sects) {
  const uint64_t b = min_nr_sects / 8;
  switch (mode) {
    case zvapi::DGM_RAID0:
      return n * b;
    case zvapi::DGM_RAID1:
      return b;
    case zvapi::DGM_RAID10:
      return n * (min_nr_sects / 16);
    case zvapi::DGM_RAID5:
      return n >= 1 ? std::optional<uint64_t>((n - 1) * b) : std::nullopt;
    case zvapi::DGM_RAID6:
      return n >= 2 ? std::optional<uint64_t>((n - 2) * b) : std::nullopt;
    default:
      return std::nullopt;
  }
}

}  // namespace zolva
