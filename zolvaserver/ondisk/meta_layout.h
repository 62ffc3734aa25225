#pragma once

#include <cstdint>
#include <optional>

namespace zolva {

// One region of a drive's metadata area.
struct MetaRegion {
  int index;
  const char* name;
  uint64_t offset;  // bytes from the start of the area
  uint64_t size;    // bytes
};

inline constexpr int kMetaHeaderRegion = 0;
inline constexpr int kMetaConfigRegion = 1;
inline constexpr uint64_t kMetaHeaderRegionSize = 4096;
inline constexpr uint64_t kMetaConfigRegionSize = 2097152;  // 2 MiB

inline constexpr MetaRegion kMetaRegions[] = {
    {kMetaHeaderRegion, "ZOLVA_META_HEADER", 0, kMetaHeaderRegionSize},
    {kMetaConfigRegion, "ZOLVA_META_CONFIG", kMetaHeaderRegionSize, kMetaConfigRegionSize},
};
inline constexpr int kMetaRegionCount = 2;

// Bytes the metadata area takes (header plus configuration region).
inline constexpr uint64_t kMetaAreaSize = kMetaHeaderRegionSize + kMetaConfigRegionSize;

// Bytes kept back at the end of a SCSI, NVMe-oF or block disk; the area lies inside them.
inline constexpr uint64_t kDiskMetaReserve = 64ull << 20;

// The region of an index, null for an index outside the table.
const MetaRegion* meta_region(int index);

// The area starts right behind the drive's usable space: byte nr_sects x 512.
constexpr uint64_t meta_area_offset(uint64_t nr_sects) {
  return nr_sects * 512;
}

// Byte position of a region on a drive of `nr_sects` usable sectors; the region must exist.
uint64_t meta_region_offset(uint64_t nr_sects, int region);

// Where the restore finds the header of a disk it sees as `block_count` blocks of
// `block_len` bytes: the disk size rounded down to whole 4096 bytes, less 64 MiB. Empty for a
// block length of 0 or one that does not divide 4096, and for a disk below 64 MiB.
std::optional<uint64_t> restore_header_offset(uint32_t block_len, uint64_t block_count);

}  // namespace zolva
