/*
 * Carves a drive group's 4096-byte blocks into virtual drives and asks the kernel driver to
 * present, resume or drop them. create_vd checks a request, appends its range behind
 * used_block_num and keeps the record in the group's map; start_vd later turns that record into
 * the driver's payload. Creating and deleting change the block accounting, starting and stopping
 * change the started flag, and neither pair touches the other's state. A start or resume that is
 * skipped also returns 0, so started tells whether the driver has the VD.
 */
#include "zolvaserver/raid/virtual_drive.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "zolvaapi.pb.h"
#include "zolvaserver/base/raid_level.h"
#include "zolvaserver/events/zolva_event_db.h"
#include "zolvaserver/platform/disk_enum.h"
#include "zolvaserver/platform/disk_volumes.h"
#include "zolvaserver/platform/error_domain.h"
#include "zolvaserver/platform/os_exec.h"
#include "zolvaserver/raid/dg_state_machine.h"
#include "zolvaserver/raid/drive_group.h"
#include "zolvaserver/raid/physical_drive.h"
#include "zolvaserver/raid/stripe_cache_text.h"

namespace zolva {
namespace {

constexpr size_t kMaxNqn = 222;  // the driver's field is 223 bytes with its NUL
// These three limits match fixed-width fields that put_padded fills with spaces, so text may use
// the whole width; only the NQN needs room for a NUL.
constexpr size_t kMaxModel = 40;
constexpr size_t kMaxSerial = 20;
constexpr size_t kMaxFwRev = 8;

bool length_in(const std::string& s, size_t max) {
  return !s.empty() && s.size() <= max;
}

// Fills the whole field with spaces first and then copies the text over its start, so no NUL is
// written. Text longer than the field is cut at width.
void put_padded(char* field, size_t width, const std::string& text) {
  std::memset(field, ' ', width);
  std::memcpy(field, text.data(), std::min(width, text.size()));
}

// Largest transfer in KiB and the driver's parity word for a group of n members.
void transfer_limits(const ZolvaDriveGroup& g, uint32_t& max_kib, uint32_t& parity_word) {
  const auto n = static_cast<int64_t>(g.members.size());
  parity_word = 0;
  // An unknown mode has no level entry and gets the limits of a striped group.
  const RaidLevel* level = raid_level(g.mode);
  switch (level ? level->layout : RaidLayout::kStriped) {
    case RaidLayout::kParity: {
      const int64_t k = n - static_cast<int64_t>(g.parity_count);
      // Without a data member there is nothing to size: the limit becomes 0 and the modulo by 4 *
      // k below is never reached.
      if (k <= 0) {
        max_kib = 0;
        return;
      }
      int64_t m = std::min<int64_t>(124 * k, 2048);
      // Rounds down to whole multiples of 4 KiB per data member. With k = 17, 124 * 17 = 2108 is
      // capped to 2048, and 2048 % 68 = 8 leaves 2040; below the cap 124 * k already divides
      // evenly.
      m -= m % (4 * k);
      max_kib = static_cast<uint32_t>(m);
      parity_word = static_cast<uint32_t>(k - 1);
      return;
    }
    case RaidLayout::kMirrored:
      max_kib = 128;
      return;
    case RaidLayout::kStriped:
    case RaidLayout::kStripedMirrors:
      max_kib = static_cast<uint32_t>(std::min<int64_t>(128 * n, 2048));
      return;
  }
}

// Expresses the limit as a power of two in 4 KiB units, which is why 2 is taken off the logarithm.
// For 372 KiB the loop gives 8 and the result is 6, meaning 64 * 4 = 256 KiB. The clamp keeps the
// result in 5..9, so an input of 0 yields 5.
uint8_t transfer_exponent(uint32_t max_kib) {
  int e = 0;
  for (uint32_t m = max_kib; m > 1; m >>= 1) ++e;  // floor(log2)
  e -= 2;
  return static_cast<uint8_t>(std::clamp(e, 5, 9));
}

bool dg_up(const ZolvaDriveGroup& g) {
  return dg_state_is_up(g.state);
}

}  // namespace

bool parse_vd_serial(const std::string& serial, uint64_t& value) {
  // Sixteen digits fill 64 bits exactly, so the shifts below cannot push a digit out. This is
  // stricter than the 20 characters create_vd's length check lets through.
  if (serial.empty() || serial.size() > 16) return false;
  uint64_t v = 0;
  for (char c : serial) {
    // The cast matters because the ctype functions are undefined for negative char values. Signs
    // and the x of a prefix fail here as well, and value stays untouched on failure.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    const int d = std::isdigit(static_cast<unsigned char>(c))
                      ? c - '0'
                      : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
    v = v << 4 | static_cast<uint64_t>(d);
  }
  value = v;
  return true;
}

// Bits 63..40 of the serial number are dropped, so two serials that differ only there share an
// EUI-64; vd_nguid carries those bits and still tells them apart.
std::array<uint8_t, 8> vd_eui64(uint64_t s) {
  return {0x65,
          0xA1,
          0xD3,
          static_cast<uint8_t>(s >> 32),
          static_cast<uint8_t>(s >> 24),
          static_cast<uint8_t>(s >> 16),
          static_cast<uint8_t>(s >> 8),
          static_cast<uint8_t>(s)};
}

std::array<uint8_t, 16> vd_nguid(uint64_t s) {
  std::array<uint8_t, 16> out{0x00,
                              0xAB,
                              0xCD,
                              0xEF,
                              0x00,
                              static_cast<uint8_t>(s >> 56),
                              static_cast<uint8_t>(s >> 48),
                              static_cast<uint8_t>(s >> 40)};
  const auto eui = vd_eui64(s);
  std::copy(eui.begin(), eui.end(), out.begin() + 8);
  return out;
}

// ---- group operations

ZolvaVirtualDrive* ZolvaDriveGroup::create_vd(const zvapi::VirtualDriveConfig& e) {
  // A negative id turns into a huge unsigned number here, so the range check below tests the
  // signed original too. All checks come before the first change to the group, and a refused
  // request leaves map and counters as they were.
  const auto vd_id = static_cast<uint32_t>(e.vd_id());
  spdlog::info("DG{}: Create VD{} start, VD{} size: {} blocks, {} bytes", id, e.vd_id(), e.vd_id(),
               e.block_num(), e.block_num() * 4096);
  if (!length_in(e.nqn(), kMaxNqn) || !length_in(e.model(), kMaxModel) ||
      !length_in(e.serial(), kMaxSerial) || !length_in(e.fw_rev(), kMaxFwRev)) {
    spdlog::error("{}: Invalid nvme name size", "create_vd");
    return nullptr;
  }
  uint64_t serial_number = 0;
  if (!parse_vd_serial(e.serial(), serial_number)) {
    spdlog::error("DG{}: VD{} serial {} is not a hexadecimal number", id, e.vd_id(), e.serial());
    return nullptr;
  }
  // Ranges are handed out strictly end to end: the caller has to name the first block behind the
  // used space, and no other offset is accepted, not even one inside a hole left by a deletion.
  if (e.block_offset() != used_block_num) {
    spdlog::error("DG{}: VD{} block offset {} != {}", id, e.vd_id(), e.block_offset(),
                  used_block_num);
    return nullptr;
  }
  if (e.vd_id() < 0 || vd_id >= kMaxVdsPerDg || vds.count(vd_id)) {
    spdlog::error("DG{}: VD id {} is outside 0..{} or in use", id, e.vd_id(), kMaxVdsPerDg - 1);
    return nullptr;
  }
  // This bound also keeps the subtraction from free_block_num below from wrapping around.
  if (e.block_num() == 0 || e.block_num() > free_block_num) {
    spdlog::error("DG{}: VD{} of {} blocks does not fit in {} free blocks", id, e.vd_id(),
                  e.block_num(), free_block_num);
    return nullptr;
  }

  auto vd = std::make_unique<ZolvaVirtualDrive>();
  vd->owner = this;
  vd->dg_id = static_cast<uint32_t>(id);
  vd->vd_id = vd_id;
  vd->key = make_vd_key(vd->dg_id, vd_id);
  vd->block_offset = e.block_offset();
  vd->block_num = e.block_num();
  vd->nqn = e.nqn();
  vd->model = e.model();
  vd->serial = e.serial();
  vd->fw_rev = e.fw_rev();
  vd->kernel = kernel;
  vd->uuid = e.uuid();
  spdlog::info("VD{}: offb {} lenb {}", vd_id, vd->block_offset, vd->block_num);

  free_block_num -= vd->block_num;
  used_block_num += vd->block_num;
  last_vd_id = std::max(last_vd_id, static_cast<int32_t>(vd_id));
  // The plain pointer is taken before the move empties vd. The map owns the record from then on,
  // and the returned pointer is good until delete_vd erases it.
  ZolvaVirtualDrive* out = vd.get();
  vds.emplace(vd_id, std::move(vd));
  spdlog::info("DG{}: Create VD{} end, DG{} free: {} blocks, {} bytes", id, vd_id, id,
               free_block_num, free_block_num * 4096);
  return out;
}

// Removes the record and recomputes the accounting without any driver call; taking the disk away
// from the system is stop_vd's work. Pointers to the erased record dangle afterwards.
ErrnoResult ZolvaDriveGroup::delete_vd(uint32_t vd_id) {
  spdlog::info("DG{}: Delete VD{} start", id, vd_id);
  auto it = vds.find(vd_id);
  if (it == vds.end()) {
    spdlog::error("DG{}: Can not remove nonexistent VD{}", id, vd_id);
    return -kEperm;
  }
  vds.erase(it);
  // VDs lie end to end, so the space after the last remaining one is free again. Deleting the
  // last VD gives back exactly its blocks; a VD deleted out of order leaves a hole that is not
  // handed out again (the next VD still starts behind the last one), so no two VDs overlap.
  uint64_t head = 0;
  // A group with this flag keeps data_pd_count() blocks at its front out of use, 2 for a
  // three-drive RAID5. The cap at block_num keeps the free count from wrapping in a tiny group.
  if (flags & zvapi::DGF_SKIP_HEAD_STRIPE) {
    const int32_t data = data_pd_count();
    if (data > 0) head = std::min<uint64_t>(static_cast<uint64_t>(data), block_num);
  }
  used_block_num =
      vds.empty() ? head : vds.rbegin()->second->block_offset + vds.rbegin()->second->block_num;
  free_block_num = block_num - used_block_num;
  last_vd_id = vds.empty() ? -1 : static_cast<int32_t>(vds.rbegin()->first);
  spdlog::info("DG{}: Delete VD{} end, DG free = {} bytes", id, vd_id, free_block_num * 4096);
  return 0;
}

ZolvaVirtualDrive* ZolvaDriveGroup::find_vd(uint32_t vd_id) const {
  auto it = vds.find(vd_id);
  return it == vds.end() ? nullptr : it->second.get();
}

// Walks from the highest id down, which expects offsets to rise with ids. A block at or past the
// end of the VD being looked at lies in free space or in a hole, so the search ends there; a block
// in front of it moves on to the next lower id.
ZolvaVirtualDrive* ZolvaDriveGroup::find_vd_by_block(uint64_t b) const {
  for (auto it = vds.rbegin(); it != vds.rend(); ++it) {
    const ZolvaVirtualDrive& v = *it->second;
    if (b >= v.block_offset + v.block_num) return nullptr;
    if (b >= v.block_offset) return it->second.get();
  }
  return nullptr;
}

ErrnoResult ZolvaDriveGroup::check_vd(uint32_t vd_id) {
  ZolvaVirtualDrive* v = find_vd(vd_id);
  if (v == nullptr) {
    spdlog::error("DG{}: Can not check nonexistent VD{}", id, vd_id);
    return -kEperm;
  }
  return check_vd_busy(*v);
}

namespace {
// The open count of a stripe-cache target: idle only when dmsetup succeeds (exit code 0) and
// answers the number 0.
int dm_target_busy(uint32_t dg_id, uint32_t vd_id) {
  std::string out;
  uint32_t exit_code = 0;
  const std::string cmd =
      "dmsetup info -c -o open --noheadings " +
      stripe_cache_target_path(static_cast<int32_t>(dg_id), static_cast<int32_t>(vd_id));
  // A tool that fails says nothing about the count, so the target is reported busy.
  if (os_exec_status(cmd, out, exit_code) != 0 || exit_code != 0) return -kEbusy;
  // strtoull returns 0 for text without a number, which would pass for an idle target, so the
  // first character has to be a digit.
  if (out.empty() || !std::isdigit(static_cast<unsigned char>(out[0]))) return -kEbusy;
  return std::strtoull(out.c_str(), nullptr, 10) == 0 ? 0 : -kEbusy;
}
}  // namespace

// Returns 0 for idle and -kEbusy for in use. Only a VD tied to an active stripe cache can be
// reported busy, from either side of the pair.
ErrnoResult ZolvaDriveGroup::check_vd_busy(ZolvaVirtualDrive& v) {
  spdlog::debug("DG{}: Checking VD{}", v.dg_id, v.vd_id);
  if (!v.started) {
    spdlog::debug("DG{}: VD{} has not started yet", v.dg_id, v.vd_id);
    return 0;
  }
  if (v.cache_vd != nullptr) return v.stripe_cache_active ? dm_target_busy(v.dg_id, v.vd_id) : 0;
  // The device-mapper target is named after the cached VD, so a cache VD asks with the ids of the
  // VD it serves and not its own.
  if (v.cached_vd != nullptr) {
    const ZolvaVirtualDrive& c = *v.cached_vd;
    return c.stripe_cache_active ? dm_target_busy(c.dg_id, c.vd_id) : 0;
  }
  return 0;  // the platform keeps no open count of a VD
}

StopVdResult ZolvaDriveGroup::stop_vd_by_id(uint32_t vd_id) {
  ZolvaVirtualDrive* v = find_vd(vd_id);
  if (v == nullptr) {
    spdlog::error("DG{}: Can not stop nonexistent VD{}", id, vd_id);
    return {StopVdResult::Status::kNoSuchVd};
  }
  // stop_vd returns 0 for a VD that was not running, so that case is reported as kStopped too.
  const ErrnoResult rc = stop_vd(*v);
  if (rc != 0) return {StopVdResult::Status::kDriverFailed, rc};
  return {StopVdResult::Status::kStopped};
}

// Switches each VD's disk in the operating system. A disk that refuses, or a VD without one, costs
// a warning only: the group flag and the event follow the request in any case.
void ZolvaDriveGroup::set_readonly(bool on) {
  for (const auto& [vid, v] : vds) {
    if (set_disk_readonly(vd_dev_path(*v), on) != 0)
      spdlog::warn("Failed to set readonly {} of DG{}/VD{}", on, id, vid);
  }
  if (on)
    flags |= zvapi::DGF_READONLY;
  else
    flags &= ~static_cast<uint32_t>(zvapi::DGF_READONLY);
  if (events) events->add_event(on ? 20035 : 20036, {{"dg_id", std::to_string(id)}});
}

// Hashes the decimal mode, the member GUIDs in member order, the VD id and the size as one string
// with 64-bit FNV-1a. The result is 16 upper-case hexadecimal digits with leading zeros, and
// reordering the members changes it.
std::string ZolvaDriveGroup::vd_name_hash(uint32_t vd_id, uint64_t size) const {
  std::string text = std::to_string(mode);
  for (const auto& pd : members) text += pd->guid;
  text += std::to_string(vd_id);
  text += std::to_string(size);
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return fmt::format("{:016X}", h);
}

// Takes bytes and returns 4096-byte blocks, rounded up to a whole row of data members. With three
// data members the unit is 12288, so 1 byte becomes 3 blocks and 24576 bytes stay 6. A data count
// of 0 or less is taken as 1 to avoid dividing by zero.
uint64_t align_vd_size(const ZolvaDriveGroup& group, uint64_t bytes) {
  const int32_t data = group.data_pd_count();
  const uint64_t unit = static_cast<uint64_t>(data > 0 ? data : 1) * 4096;
  const uint64_t rounded = (bytes + unit - 1) / unit * unit;
  if (rounded != bytes) spdlog::info("Align VD size from {} bytes to {} bytes", bytes, rounded);
  return rounded / 4096;
}

// ---- record operations

ErrnoResult ZolvaDriveGroup::start_vd(ZolvaVirtualDrive& v) {
  spdlog::info("DG{}: Start VD{} start", v.dg_id, v.vd_id);
  if (v.started) {
    spdlog::warn("DG{}: VD{} already started", v.dg_id, v.vd_id);
    return 0;
  }
  // Down groups and groups still zero-initialising are no error: the call returns 0 with started
  // still false, and a later call can try again.
  if (!dg_up(*this)) {
    spdlog::warn("DG{}: Cannot start VD{} in state {}", v.dg_id, v.vd_id, dg_state_text(state));
    return 0;
  }
  if (flags & zvapi::DGF_ZERO_INIT) {
    spdlog::info("DG{}: Skip start VD{} in state {}(ZERO)", v.dg_id, v.vd_id, dg_state_text(state));
    return 0;
  }
  uint64_t serial_number = 0;
  if (!parse_vd_serial(v.serial, serial_number) || !length_in(v.nqn, kMaxNqn)) {
    spdlog::error("DG{}: Can not start VD{}: {}", v.dg_id, v.vd_id, -kEinval);
    return -kEinval;
  }
  // Value initialisation zeroes the payload, and the NQN copy below relies on that for its
  // terminator. The length check above keeps the copy inside the field.
  VdCreatePayload p{};
  p.offset_blocks = v.block_offset;
  p.length_blocks = v.block_num;
  p.dg_id = v.dg_id;
  p.vd_id = v.vd_id;
  // A resynchronising group counts as online here, while resume_vd sends 0 for the same state.
  p.dg_online =
      (state == zvapi::DGS_OPTIMAL || state == zvapi::DGS_INIT || state == zvapi::DGS_RESYNC) ? 1
                                                                                              : 0;
  transfer_limits(*this, p.max_transfer_kib, p.parity_data_minus_one);
  std::memcpy(p.nqn, v.nqn.data(), v.nqn.size());  // the rest stays 0: NUL-terminated
  put_padded(p.model, sizeof p.model, v.model);
  put_padded(p.serial, sizeof p.serial, v.serial);
  put_padded(p.firmware, sizeof p.firmware, v.fw_rev);
  const auto nguid = vd_nguid(serial_number);
  const auto eui = vd_eui64(serial_number);
  std::memcpy(p.nguid, nguid.data(), nguid.size());
  std::memcpy(p.eui64, eui.data(), eui.size());
  // Needs max_transfer_kib, so it has to follow transfer_limits.
  p.mdts = transfer_exponent(p.max_transfer_kib);
  const RaidLevel* level = raid_level(mode);
  // Only a known level with redundancy 0 is reported as not redundant; an unknown mode gives 1.
  p.redundant = level && level->redundancy == 0 ? 0 : 1;
  p.zero = 0;
  p.no_forced_dblfwd = dblfwd_forced ? 0 : 1;
  const ErrnoResult rc = ioctl_vd_create(v.kernel, p);
  if (rc != 0) {
    spdlog::error("DG{}: Can not start VD{}: {}", v.dg_id, v.vd_id, rc);
    return rc;
  }
  v.started = true;
  spdlog::info("DG{}: Start VD{} end, NQN {}", v.dg_id, v.vd_id, v.nqn);
  return 0;
}

ErrnoResult ZolvaDriveGroup::resume_vd(ZolvaVirtualDrive& v) {
  spdlog::debug("DG{}: Resume VD{} start", v.dg_id, v.vd_id);
  if (!v.started) {
    spdlog::debug("DG{}: VD{} has not started yet", v.dg_id, v.vd_id);
    return 0;
  }
  if (!dg_up(*this)) {
    spdlog::warn("DG{}: Cannot resume VD{} in state {}", v.dg_id, v.vd_id, dg_state_text(state));
    return 0;
  }
  if (flags & zvapi::DGF_ZERO_INIT) {
    spdlog::info("DG{}: Skip resume VD{} in state {}(ZERO)", v.dg_id, v.vd_id,
                 dg_state_text(state));
    return 0;
  }
  VdResumePayload p{};
  p.vd_key = v.key;
  p.state_flag = (state == zvapi::DGS_OPTIMAL || state == zvapi::DGS_INIT) ? 1 : 0;
  const ErrnoResult rc = ioctl_vd_resume(v.kernel, p);
  // Only negative results count as failures here, unlike start and stop, where anything but 0
  // does.
  if (rc < 0) {
    spdlog::error("DG{}: Failed to resume VD{}: {}", v.dg_id, v.vd_id, rc);
    return rc;
  }
  spdlog::debug("DG{}: Resume VD{} end", v.dg_id, v.vd_id);
  return 0;
}

ErrnoResult ZolvaDriveGroup::stop_vd(ZolvaVirtualDrive& v) {
  spdlog::info("DG{}: Stop VD{} start", v.dg_id, v.vd_id);
  if (!v.started) {
    spdlog::warn("DG{}: VD{} has not started yet", v.dg_id, v.vd_id);
    return 0;
  }
  const ErrnoResult rc = ioctl_vd_destroy(v.kernel, v.key);
  // On failure started stays true, so the VD still counts as presented and the stop can be
  // repeated.
  if (rc != 0) {
    spdlog::error("DG{}: Can not stop VD{}: {}", v.dg_id, v.vd_id, rc);
    return rc;
  }
  v.started = false;
  spdlog::info("DG{}: Stop VD{} end", v.dg_id, v.vd_id);
  return 0;
}

// ---- free functions of a record

void warn_if_vd_running(const ZolvaVirtualDrive& v) {
  if (v.started) spdlog::error("DG{}: Destroying running VD{}!!!!!!!!!!!!!!!!", v.dg_id, v.vd_id);
}

int32_t vd_state(const ZolvaVirtualDrive& v) {
  // Asks the cache VD through the same function, so a cache that is not started shows up as
  // offline here. The comparison with &v stops a record that names itself from recursing forever.
  if (v.cache_vd != nullptr && v.cache_vd != &v) {
    const int32_t cache_state = vd_state(*v.cache_vd);
    if (cache_state != zvapi::DGS_OPTIMAL) return cache_state;
  }
  if (v.owner == nullptr) return zvapi::DGS_UNKNOWN;
  const ZolvaDriveGroup& g = *v.owner;
  // An up group serves a VD only once the driver has taken it (a start can fail and is tried
  // again at the next kick); while the group zero-initialises, its own state says why not.
  if (dg_up(g) && !v.started && !(g.flags & zvapi::DGF_ZERO_INIT)) return zvapi::DGS_OFFLINE;
  return g.state;
}

std::string vd_dev_path(const ZolvaVirtualDrive& v) {
  std::string path;
  // The disk is looked up by NQN on each call and the path is not kept in the record.
  if (get_physicaldrive_by_wwid(v.nqn, path) != 0) return "N/A";
  return path;
}

std::string vd_display_path(const ZolvaVirtualDrive& v) {
  if (v.cached_vd != nullptr) return "= Stripe Cache =";
  if (v.cache_vd != nullptr) {
    // A cached VD does not fall back to its plain disk path: until the mapper target is in use the
    // listing gets an empty string.
    if (v.started && v.stripe_cache_active)
      return stripe_cache_target_path(static_cast<int32_t>(v.dg_id), static_cast<int32_t>(v.vd_id));
    return "";
  }
  return vd_dev_path(v);
}

}  // namespace zolva
