// Drive groups and virtual drives: the requests the service IRP carries, each with the
// payload size its code takes; a virtual drive's disk node comes and goes with it.
#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <string>

#include "simhost/kdriver/driver.h"
#include "simhost/kdriver/driver_internal.h"
#include "simhost/kdriver/wire.h"
#include "simhost/machine/devices.h"
#include "simhost/machine/journal.h"

namespace simhost::kdriver {

using namespace driver_internal;
using w32::detail::ControlRequest;

// Unwraps a request whose code is at 0, payload length at 4 and payload at 8, and passes it to a
// handler. It is itself reached through dispatch, so the handlers below run under mutex_ and must
// not lock it again.
uint32_t Driver::service_irp(const ControlRequest& req, Reply& r) {
  const auto* in = static_cast<const uint8_t*>(req.in);
  // The 16-byte minimum also keeps the two header reads below inside the buffer.
  if (req.in_size < 16 || req.in_size != req.out_size)
    return r.refuse(
        fmt::format("service request of {} input and {} output bytes", req.in_size, req.out_size));
  const uint32_t code = wire::u32(in, 0), len = wire::u32(in, 4);
  r.result.update({{"inner", wire::code_name(code)}, {"payload_len", len}});
  // Each code the service IRP may carry, the payload it takes and its handler.
  struct Entry {
    uint32_t code, want;
    ServiceHandler handler;
  };
  static constexpr Entry kTable[] = {
      {wire::kDgCreate, 16, &Driver::dg_create},  {wire::kDgDestroy, 4, &Driver::dg_destroy},
      {wire::kVdDestroy, 4, &Driver::vd_destroy}, {wire::kDgReset, 4, &Driver::dg_destroy},
      {wire::kVdResume, 8, &Driver::vd_resume},   {wire::kVdCreate, 392, &Driver::vd_create},
  };
  const auto* e = std::find_if(std::begin(kTable), std::end(kTable),
                               [&](const Entry& x) { return x.code == code; });
  if (e == std::end(kTable))
    return r.refuse(fmt::format("service request for unknown code 0x{:X}", code), 1);
  const uint32_t want = e->want;
  // Handlers get a bare pointer with no length, so this check is what keeps their reads in bounds.
  // A DG destroy needs length 4 in a 20-byte buffer, a VD create 392 in 408. A new table entry
  // must state the full size its handler reads.
  if (len != want || req.in_size != 16 + want)
    return r.refuse(fmt::format("{} wants a payload of {} bytes in a {}-byte buffer, got {} in {}",
                                wire::code_name(code), want, 16 + want, len, req.in_size));
  const uint8_t* p = in + 8;
  return (this->*e->handler)(code, p, r);
}

uint32_t Driver::dg_create(uint32_t, const uint8_t* p, Reply& r) {
  const uint64_t size = wire::u64(p, 0);
  const uint32_t dg = wire::u32(p, 8);
  r.result.update({{"dg_id", dg}, {"size_blocks", size}});
  if (dg > 3) return r.refuse("drive-group id outside 0..3");
  if (wire::u32(p, 12) != 0) return r.refuse("reserved field of DG create is not 0");
  if (size == 0) return r.refuse("drive group of size 0");
  if (dgs_.count(dg)) return r.refuse(fmt::format("drive group {} exists", dg), 183);
  // The size is kept in blocks, the unit in which vd_create checks that a drive fits.
  dgs_[dg] = size;
  return 0;
}

// A reset takes the same path but stops after the existence check; only the destroy code removes
// anything.
uint32_t Driver::dg_destroy(uint32_t code, const uint8_t* p, Reply& r) {
  const uint32_t dg = wire::u32(p, 0);
  r.result["dg_id"] = dg;
  if (!dgs_.count(dg)) return r.refuse(fmt::format("no drive group {}", dg), 55);
  if (code == wire::kDgDestroy) {
    for (auto it = vds_.begin(); it != vds_.end();) {
      // The upper half of a key is its group: 0x20003 is drive 3 of group 2.
      if ((it->first >> 16) == dg) {
        remove_virtual_disk(*machine_, it->second, true);
        // Uses the key before the erase below invalidates the iterator; erase then returns the
        // next entry to visit.
        vd_state_.erase(it->first);
        it = vds_.erase(it);
      } else {
        ++it;
      }
    }
    // The group goes after its drives, so vds_ holds no drive of a missing group.
    dgs_.erase(dg);
  }
  return 0;
}

uint32_t Driver::vd_destroy(uint32_t, const uint8_t* p, Reply& r) {
  const uint32_t key = wire::u32(p, 0);
  r.result["vd_key"] = key;
  auto it = vds_.find(key);
  if (it == vds_.end()) return r.refuse(fmt::format("no virtual drive 0x{:x}", key), 55);
  remove_virtual_disk(*machine_, it->second, true);
  vds_.erase(it);
  vd_state_.erase(key);
  return 0;
}

uint32_t Driver::vd_resume(uint32_t, const uint8_t* p, Reply& r) {
  const uint32_t key = wire::u32(p, 0), flag = wire::u32(p, 4);
  r.result.update({{"vd_key", key}, {"state_flag", flag}});
  if (!vds_.count(key)) return r.refuse(fmt::format("no virtual drive 0x{:x}", key), 55);
  if (flag > 1) return r.refuse("state flag is neither 0 nor 1");
  // Overwrites the earlier flag, so resuming twice is allowed.
  vd_state_[key] = flag;
  return 0;
}

// Journals the decoded fields, checks them, adds the disk node and only then records the drive. A
// refusal therefore leaves no disk or map entry behind, while its journal line still shows what
// was asked.
uint32_t Driver::vd_create(uint32_t, const uint8_t* p, Reply& r) {
  const uint64_t offset = wire::u64(p, 0), length = wire::u64(p, 8);
  const uint32_t dg = wire::u32(p, 16), vd = wire::u32(p, 20);
  std::string nqn;
  const bool nqn_ok = wire::text(p, 68, 223, &nqn);
  // Takes exactly 20 bytes, as the field need not end in a NUL.
  const std::string serial(reinterpret_cast<const char*>(p + 331), 20);
  r.result.update({{"dg_id", dg},
                   {"vd_id", vd},
                   {"offset_blocks", offset},
                   {"length_blocks", length},
                   {"online", wire::u32(p, 24)},
                   {"max_transfer_kib", wire::u32(p, 28)},
                   {"parity_data", wire::u32(p, 32)},
                   {"nqn", nqn},
                   {"model", std::string(reinterpret_cast<const char*>(p + 291), 40)},
                   {"serial", serial},
                   {"firmware", std::string(reinterpret_cast<const char*>(p + 351), 8)},
                   {"nguid", to_hex(p + 359, 16)},
                   {"eui64", to_hex(p + 375, 8)},
                   {"mdts", p[383]},
                   {"redundant", p[384]},
                   {"byte385", p[385]},
                   {"no_forced_dblfwd", p[386]}});
  if (!nqn_ok || nqn.empty()) return r.refuse("NQN at 68 is empty or not zero-terminated");
  if (!wire::zeros(p, 36, 32) || !wire::zeros(p, 387, 5) || p[385] != 0)
    return r.refuse("reserved bytes of VD create are not 0");
  // The NQN field covers 68..290, and the model starts at 291.
  if (!wire::zeros(p, 68 + nqn.size(), 223 - nqn.size()))
    return r.refuse("bytes behind the NQN are not 0");
  if (vd > 7) return r.refuse("virtual-drive id outside 0..7");
  auto g = dgs_.find(dg);
  if (g == dgs_.end()) return r.refuse(fmt::format("no drive group {}", dg), 55);
  // Subtracting instead of adding offset and length avoids 64-bit wrap-around. In a group of 1000
  // blocks, offset 900 accepts length 100 and refuses 101.
  if (length == 0 || offset > g->second || length > g->second - offset)
    return r.refuse("virtual drive does not fit its drive group");
  if (p[383] < 5 || p[383] > 9) return r.refuse("transfer-size exponent outside 5..9");
  // Group 2 and drive 3 give 0x20003. The limit of 7 on the drive id keeps it clear of the group's
  // bits, which dg_destroy relies on.
  const uint32_t key = dg << 16 | vd;
  if (vds_.count(key)) return r.refuse(fmt::format("virtual drive 0x{:x} exists", key), 183);
  VirtualDiskSpec want;
  want.id = vd_disk_id(key);
  // Blocks are 4096 bytes here, so a length of 256 makes a disk of 1048576 bytes.
  want.size = length * 4096;
  want.serial = rtrim(serial);
  want.name_string = nqn;  // the disk names the virtual drive by its NQN
  // The token ties the disk to this driver, so that reap_dead_owners can tell whose it was if the
  // process ends without cleaning up.
  want.owner = owner_.token();
  // Comes before the map entry: if it throws, vds_ gains no entry and control reports the failure
  // as 1117.
  add_virtual_disk(*machine_, want);
  vds_[key] = want.id;
  r.result["disk"] = want.id;
  return 0;
}

}  // namespace simhost::kdriver
