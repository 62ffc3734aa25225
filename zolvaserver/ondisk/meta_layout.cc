/*
 * Looks up metadata regions and works out their byte positions on a drive.
 */
#include "zolvaserver/ondisk/meta_layout.h"

namespace zolva {

const MetaRegion* meta_region(int index) {
  if (index < 0 || index >= kMetaRegionCount) return nullptr;
  return &kMetaRegions[index];
}

uint64_t meta_region_offset(uint64_t nr_sects, int region) {
  return meta_area_offset(nr_sects) + kMetaRegions[region].offset;
}

std::optional<uint64_t> restore_header_offset(uint32_t block_len, uint64_t block_count) {
  // The test for 0 must come first, since the remainder by 0 is undefined.
  if (block_len == 0 || 4096 % block_len != 0) return std::nullopt;
  uint64_t per_4k = 4096 / block_len;
  uint64_t rounded = block_count / per_4k * per_4k;
  uint64_t reserve = kDiskMetaReserve / block_len;
  // The numbers are unsigned: without this check the subtraction below would wrap to a huge offset
  // on a small disk.
  if (rounded < reserve) return std::nullopt;
  return static_cast<uint64_t>(block_len) * (rounded - reserve);
}

}  // namespace zolva
