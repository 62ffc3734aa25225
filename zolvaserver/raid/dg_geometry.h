#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace zolva {

// Per-mode quantities of a drive group of n members and B blocks (4096 bytes = 8 sectors).
// Modes outside RAID0..RAID6, and member counts that leave no data member (they would divide
// by zero), give no value; the sizes log "Unknown DG{} mode: {}" for an unknown mode.

// 1 RAID5, 2 RAID6, else 0.
uint32_t dg_parity_count(int32_t mode);

// Data members: n (RAID0 and RAID10), 1 (RAID1), n-1 (RAID5), n-2 (RAID6); -1 for an unknown
// mode.
int32_t data_pd_count(int32_t mode, size_t n);

// Sectors each member must hold.
std::optional<uint64_t> required_pd_sects(int32_t dg_id, int32_t mode, size_t n,
                                          uint64_t block_num);

// End of an initialisation or resynchronisation pass, in sectors of one member (RAID10: half
// of the member's share unless DGF_ZERO_INIT is set).
std::optional<uint64_t> sync_total_sects(int32_t dg_id, int32_t mode, size_t n, uint64_t block_num,
                                         uint32_t flags);

// Capacity in blocks of a new group whose smallest member has `min_nr_sects` usable sectors:
// n x b (RAID0), b (RAID1), n x (s / 16) (RAID10), (n-1) x b (RAID5), (n-2) x b (RAID6), with
// b = s / 8.
std::optional<uint64_t> new_dg_block_num(int32_t mode, size_t n, uint64_t min_nr_sects);

}  // namespace zolva
