// Instance ids and block devices, recorded in state.json `kdriver_ids` under this driver's
// owner mark, and the reaping of those whose owner has died.
#include <fmt/format.h>

#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "simhost/kdriver/driver.h"
#include "simhost/kdriver/driver_internal.h"
#include "simhost/kdriver/wire.h"
#include "simhost/machine/devices.h"

namespace simhost::kdriver {

using namespace driver_internal;
using nlohmann::json;
using w32::detail::ControlRequest;

namespace {
// A `kdriver_ids` entry: {"id": N, "owner": TOKEN}.
std::optional<uint32_t> id_of(const json& e) {
  // An id counts when it is stored as a non-negative integer. A string, a negative number, a
  // fraction or a missing member gives nullopt, which reap_dead_owners treats as an entry to drop.
  if (!e.is_object() || !e.contains("id") || !e["id"].is_number_unsigned()) return std::nullopt;
  return e["id"].get<uint32_t>();
}
// The mark of the process that recorded the entry. A missing or non-string owner comes back as an
// empty string instead of throwing, so callers can compare it or pass it to a liveness check
// directly.
std::string owner_of(const json& e) {
  return e.is_object() && e.contains("owner") && e["owner"].is_string()
             ? e["owner"].get<std::string>()
             : std::string();
}
}  // namespace

// Gives the lowest free instance below kMaxControllers, or -1 when there is none. With 0 and 2 in
// use the result is 1. The entry in state.json is written here, but adding the id to own_ids_ is
// left to the caller, as alloc_id and blk_create do.
int Driver::alloc_instance() {
  // Controllers keep their instance once bound; ids of fake and block drives are recorded in
  // state.json (kdriver_ids) so that a controller bound meanwhile does not take one of them.
  int got = -1;
  // The search and the push happen in one update callback, so the id is chosen from the same
  // document that then records it.
  machine_->state().update([&](json& s) {
    std::set<uint32_t> used = used_driver_instances(s);
    // Ids this driver holds stay taken even if their entry is no longer in state.json.
    used.insert(own_ids_.begin(), own_ids_.end());
    for (uint32_t i = 0; i < kMaxControllers && got < 0; ++i)
      if (!used.count(i)) got = static_cast<int>(i);
    // With no free id the callback leaves before touching kdriver_ids, and got is still -1 for the
    // caller.
    if (got < 0) return;
    json& ids = s["kdriver_ids"];
    // operator[] has just created a null member if there was none. A null or a value of another
    // type is replaced by an empty array, because push_back needs one.
    if (!ids.is_array()) ids = json::array();
    ids.push_back({{"id", got}, {"owner", owner_.token()}});
  });
  return got;
}

// Undoes alloc_instance and the caller's insert into own_ids_. An entry goes when both its id and
// its owner match, so the same number recorded under another owner's mark stays.
void Driver::release_instance(uint32_t id) {
  own_ids_.erase(id);
  machine_->state().update([&](json& s) {
    if (!s.contains("kdriver_ids") || !s["kdriver_ids"].is_array()) return;
    json kept = json::array();
    // An entry without a readable id compares as nullopt, which is unequal to id, so it is kept
    // here and left to the reaping.
    for (const auto& v : s["kdriver_ids"])
      if (!(id_of(v) == id && owner_of(v) == owner_.token())) kept.push_back(v);
    s["kdriver_ids"] = kept;
  });
}

// Works in two passes: a snapshot tells whether there is something dead, and state.json is
// rewritten and the journal written only if there is.
void Driver::reap_dead_owners() {
  const json s = machine_->state().read();
  std::map<std::string, bool> alive;  // owner token -> its process lives
  // One liveness answer per token is remembered, so an owner with many entries is checked once and
  // gets the same answer in both passes. This driver's own token counts as alive without a check.
  auto lives = [&](const std::string& token) {
    auto it = alive.find(token);
    if (it == alive.end())
      it = alive.emplace(token, token == owner_.token() || mark_alive(*machine_, token)).first;
    return it->second;
  };
  std::vector<std::string> dead_disks;
  // A disk without a string owner is not considered here and stays, whereas an id entry without a
  // readable id is dropped below.
  if (s.contains("virtual_disks") && s["virtual_disks"].is_object())
    for (const auto& [id, v] : s["virtual_disks"].items())
      if (v.is_object() && v.contains("owner") && v["owner"].is_string() &&
          !lives(v["owner"].get<std::string>()))
        dead_disks.push_back(id);
  bool dead_ids = false;
  if (s.contains("kdriver_ids") && s["kdriver_ids"].is_array())
    for (const auto& v : s["kdriver_ids"]) dead_ids = dead_ids || !id_of(v) || !lives(owner_of(v));
  if (dead_ids) {
    // The filter runs again on the current document instead of storing a list made from the
    // snapshot, so entries added since the read are judged too and not lost.
    machine_->state().update([&](json& st) {
      if (!st.contains("kdriver_ids") || !st["kdriver_ids"].is_array()) return;
      json kept = json::array();
      for (const auto& v : st["kdriver_ids"])
        if (id_of(v) && lives(owner_of(v))) kept.push_back(v);
      st["kdriver_ids"] = kept;
    });
  }
  // Disks are removed after the id update has returned, not from inside its callback.
  for (const auto& id : dead_disks) remove_virtual_disk(*machine_, id, true);
  if (dead_ids || !dead_disks.empty())
    machine_->journal().record("kdriver.reap", json::object(),
                               {{"virtual_disks", dead_disks}, {"ids", dead_ids}});
}

// The id is handed out as a 4-byte output. The size test comes first, so a refused request takes
// no instance.
uint32_t Driver::alloc_id(const ControlRequest& req, Reply& r) {
  auto* out = static_cast<uint8_t*>(req.out);
  if (!sizes(req, 0, 4)) return r.bad_sizes(req, 0, 4);
  const int id = alloc_instance();
  if (id < 0) return 8;  // ERROR_NOT_ENOUGH_MEMORY: no free instance
  own_ids_.insert(static_cast<uint32_t>(id));
  wire::put32(out, 0, static_cast<uint32_t>(id));
  r.result["instance"] = id;
  r.returned = 4;
  return 0;
}

uint32_t Driver::free_id(const ControlRequest& req, Reply& r) {
  const auto* in = static_cast<const uint8_t*>(req.in);
  if (!sizes(req, 4, 0)) return r.bad_sizes(req, 4, 0);
  const uint32_t inst = wire::u32(in, 0);
  r.result["instance"] = inst;
  // An id that backs a block device is refused as well: releasing it here would leave the blk_
  // entry pointing at an instance that could be given out again. Such ids go through blk_destroy.
  if (!own_ids_.count(inst) || blk_.count(inst))
    return r.refuse(fmt::format("instance {} was not allocated by IOCTL_ALLOC_ID", inst));
  release_instance(inst);
  return 0;
}

// Takes and returns a 776-byte record: instance at 0, queue count at 4, device path at 8 and the
// PDO name at 264 as 256 UTF-16 units (264 + 2 * 256 = 776). The result members are set before the
// field checks, so that a refusal still carries them.
uint32_t Driver::blk_create(const ControlRequest& req, Reply& r) {
  if (req.in_size != 776 || req.out_size != 776)
    return r.refuse(fmt::format("IOCTL_BLK_CREATE wants 776 bytes each way, got {} and {}",
                                req.in_size, req.out_size));
  const auto* in = static_cast<const uint8_t*>(req.in);
  const uint32_t queues = wire::u32(in, 4);
  bool terminated = false;
  const std::string pdo = narrow16(in, 264, 256, &terminated);
  r.result.update({{"queues", queues}, {"pdo_name", pdo}});
  if (wire::u32(in, 0) != 0) return r.refuse("instance field of the request is not 0");
  if (in[8] != 0) return r.refuse("device path field was not emptied");
  if (!terminated || pdo.empty()) return r.refuse("PDO name is empty or not zero-terminated");
  if (queues == 0 || queues > 65) return r.refuse("queue count outside 1..65");
  // The name must match a listed disk or an NVMe controller. Disk number 2, for example, is looked
  // for as \Device\00000042, which is 0x40 + 2 in eight hex digits.
  bool present = false;
  // PDO names as the device tree shows them (DEVPKEY_Device_PDOName of a disk node).
  for (const auto& d : list_disks(*machine_))
    present = present || fmt::format("\\Device\\{:08X}", 0x40 + d.number) == pdo;
  for (const auto& c : list_nvme_controllers(*machine_)) present = present || c.pdo_name == pdo;
  // Runs before the presence test, so a name that already has a block device gives 183 even when
  // its disk is gone.
  for (const auto& [inst, name] : blk_)
    if (name == pdo) return r.refuse(fmt::format("{} already has block device {}", pdo, inst), 183);
  if (!present) return r.refuse(fmt::format("PDO name {} names no present disk", pdo), 2);
  // The id is taken after the last check, so that no refusal has to give one back.
  const int id = alloc_instance();
  if (id < 0) return 8;
  own_ids_.insert(static_cast<uint32_t>(id));
  blk_[static_cast<uint32_t>(id)] = pdo;
  // memmove allows the caller to pass one buffer for both directions. The instance is written
  // after the copy, which would otherwise put the request's 0 back over it.
  std::memmove(req.out, req.in, 776);
  wire::put32(static_cast<uint8_t*>(req.out), 0, static_cast<uint32_t>(id));
  r.returned = 776;
  r.result["instance"] = id;
  return 0;
}

uint32_t Driver::blk_destroy(const ControlRequest& req, Reply& r) {
  const auto* in = static_cast<const uint8_t*>(req.in);
  if (!sizes(req, 4, 0)) return r.bad_sizes(req, 4, 0);
  const uint32_t inst = wire::u32(in, 0);
  r.result["instance"] = inst;
  // Erasing from blk_ is also the test that the instance is a block device. An id from alloc_id is
  // not in blk_, so it gives 55 and stays allocated.
  if (!blk_.erase(inst)) return r.refuse(fmt::format("no block device {}", inst), 55);
  release_instance(inst);
  return 0;
}

}  // namespace simhost::kdriver
