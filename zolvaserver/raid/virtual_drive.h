// A virtual drive (VD): a contiguous range of a drive group's 4096-byte blocks that the kernel
// driver presents to the operating system as a disk. The record lives in its group's `vds`
// map (drive_group.h), which owns it; the group's operations create, start, resume, stop and
// erase it (drive_group.h). No lock of its own: callers hold the service-wide mutex.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "zolvaserver/platform/error_domain.h"
#include "zolvaserver/platform/kernel_ioctl.h"

namespace zolva {

class ZolvaDriveGroup;

// The VD's identity as one number: group id << 16 | (VD id & 0xFFFF).
constexpr uint32_t make_vd_key(uint32_t dg_id, uint32_t vd_id) {
  return dg_id * 65536u + (vd_id & 0xFFFFu);
}

struct ZolvaVirtualDrive {
  ZolvaDriveGroup* owner = nullptr;  // the group holding the record (not owned)
  uint32_t dg_id = 0;
  uint32_t vd_id = 0;
  uint32_t key = 0;           // make_vd_key(dg_id, vd_id)
  uint64_t block_offset = 0;  // first block in the group, 4096-byte blocks
  uint64_t block_num = 0;     // length, 4096-byte blocks
  std::string nqn;            // 1..222 characters; the identity of the VD's disk
  std::string model;          // 1..40
  std::string serial;         // 1..20; a hexadecimal number (NGUID, EUI-64)
  std::string fw_rev;         // 1..8
  uint32_t reserved = 0;
  KernelHandle kernel;    // the group's kernel-driver handle
  bool started = false;   // between a successful start and a successful stop
  uint32_t exported = 0;  // non-zero while exported to remote hosts
  uint64_t uuid = 0;
  ZolvaVirtualDrive* cache_vd = nullptr;   // this VD's stripe cache (not owned)
  ZolvaVirtualDrive* cached_vd = nullptr;  // the VD this VD caches (not owned)
  bool stripe_cache_active = false;        // the device-mapper target exists
};

// The serial text read as a hexadecimal number of at most 64 bits (no sign, no prefix, 1..16
// digits); false when it is not one.
bool parse_vd_serial(const std::string& serial, uint64_t& value);
// EUI-64: 0x65 0xA1 0xD3, then bits 39..0 of the serial number, high byte first.
std::array<uint8_t, 8> vd_eui64(uint64_t serial);
// NGUID: 0x00 0xAB 0xCD 0xEF 0x00, bits 63..40 of the serial number, then the EUI-64.
std::array<uint8_t, 16> vd_nguid(uint64_t serial);

// Logs "DG{}: Destroying running VD{}!!!!!!!!!!!!!!!!" at error level when `vd` is started.
void warn_if_vd_running(const ZolvaVirtualDrive& vd);
// The visible state (DriveGroupState): the cache VD's state when it has one that is not
// optimal; DGS_OFFLINE while its group is up but the driver does not present it (not
// started, outside a zero initialisation); else the group's state.
int32_t vd_state(const ZolvaVirtualDrive& vd);
// "\\.\PHYSICALDRIVE<n>" of the disk carrying the VD's NQN, "N/A" when no disk carries it.
std::string vd_dev_path(const ZolvaVirtualDrive& vd);
// The device path shown in listings: "= Stripe Cache =" for a cache; for a cached VD
// "/dev/mapper/dg<G>vd<V>" while started with its cache active, else ""; else vd_dev_path.
std::string vd_display_path(const ZolvaVirtualDrive& vd);

// Stripe cache of a VD (defined in stripe_cache.cc). `setup_stripe_cache` is a member of
// ZolvaDriveGroup (drive_group.h).
// Starts writing the cached data back: 0 or the command's negative result.
ErrnoResult flush_stripe_cache(ZolvaVirtualDrive& vd);
// Fraction of the cached data already written back (1.0 without a cache); the command's result.
ErrnoResult stripe_cache_flush_progress(ZolvaVirtualDrive& vd, double& fraction);
// Detaches the cache; with `check` only when completely flushed (-11 otherwise).
ErrnoResult remove_stripe_cache(ZolvaVirtualDrive& vd, bool check, double& fraction);

}  // namespace zolva
