// RaidArray: drives coming in (reserve, commit, take back) and going out, and hot spares.

#include <spdlog/spdlog.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "zolvaserver/base/enum_text.h"
#include "zolvaserver/base/split.h"
#include "zolvaserver/raid/drive_group.h"
#include "zolvaserver/raid/object_identity.h"
#include "zolvaserver/raid/physical_drive.h"
#include "zolvaserver/raid/raid_array.h"
#include "zolvaserver/raid/zolva_config.h"

namespace zolva {

namespace {

// Why a uuid that a client gives for a new drive cannot be taken; OK when it can. 0 lets the
// configuration store make one.
Refusal refused_pd_uuid(const zvapi::ZolvaConfig& conf, uint64_t uuid) {
  // With 0 the uuid is not known yet, so reserve_drive records the one found in the entry that
  // make_pd_entry returns.
  if (uuid == 0) return {};
  const std::string text = "uuid " + std::to_string(uuid);
  // The low bits of a uuid carry the kind of object, so a client value of another kind is refused
  // before the search for duplicates.
  if ((uuid & kObjectUuidKindMask) != kPdUuidKind) {
    return {ArrayCode::kInvalidArgument,
            "Invalid PD " + text + ": its low 6 bits must be " + std::to_string(kPdUuidKind)};
  }
  bool taken = false;
  // Drives, groups and virtual drives share one uuid space: a PD may not take the uuid of a stored
  // DG or VD either. Uuids of drives still being built are not in the configuration; reserve_drive
  // checks those itself.
  for (const auto& [id, pd] : conf.pd_map_v3()) taken |= pd.uuid() == uuid;
  for (const auto& [id, dg] : conf.dg_map()) {
    taken |= dg.uuid() == uuid;
    for (const auto& [vd_id, vd] : dg.virtual_drives_map()) taken |= vd.uuid() == uuid;
  }
  if (taken) return {ArrayCode::kAlreadyExists, "PD " + text + " is already used"};
  return {};
}

std::string exists_text(int32_t pd_id) {
  return "PD" + std::to_string(pd_id) + " already exists";
}

std::string created_text(const std::string& guid) {
  return "Device " + guid + " has already been created";
}

// A whole number in C notation (decimal, 0x hexadecimal, leading-0 octal); false for any
// other text.
bool parse_dg_id(const std::string& text, long& value) {
  if (text.empty()) return false;
  // strtol reports overflow through errno and leaves errno alone on success, so a stale value from
  // an earlier call has to be cleared first.
  errno = 0;
  char* end = nullptr;
  value = std::strtol(text.c_str(), &end, 0);
  // The end test rejects trailing text and text without digits: "12" gives 12, "0x10" gives 16,
  // "010" gives 8, while "12a" stops at "a" and fails.
  return errno == 0 && end != nullptr && *end == '\0';
}

}  // namespace

Refusal RaidArray::created_already(const std::string& guid) const {
  if (pd_map_.count(guid) != 0) return {ArrayCode::kAlreadyExists, created_text(guid)};
  return {};
}

// First half of adding a drive. Every check comes before the first insertion, so a refusal leaves
// no reservation behind. On success the guid, id and uuid stay reserved while the drive is built,
// until commit_drive or release_drive is given the same entry.
Refusal RaidArray::reserve_drive(const std::string& guid, uint32_t kind, uint32_t flags,
                                 PdAddRecord record, zvapi::PhysicalDriveConfig& entry) {
  if (building_guids_.count(guid) != 0) return being_created(guid);
  if (Refusal made = created_already(guid); !made.ok()) return made;
  const auto& stored = store_->conf().pd_map_v3();
  // An id the client asks for must be free both in the stored configuration and among the drives
  // being built, which the configuration does not list yet.
  if (record.pd_id >= 0 &&
      (stored.count(record.pd_id) != 0 || building_ids_.count(record.pd_id) != 0)) {
    return {ArrayCode::kAlreadyExists, exists_text(record.pd_id)};
  }
  if (Refusal refused = refused_pd_uuid(store_->conf(), record.uuid); !refused.ok()) {
    return refused;
  }
  if (record.uuid != 0 && building_uuids_.count(record.uuid) != 0) {
    return {ArrayCode::kAlreadyExists,
            "PD uuid " + std::to_string(record.uuid) + " is already used"};
  }
  // A negative id asks for the lowest free one. With 0, 1 and 3 stored and 2 being built, the loop
  // ends with 4. The second loop condition stops the search at the first hit.
  if (record.pd_id < 0) {
    for (int32_t id = 0; id < kMaxPdCount && record.pd_id < 0; ++id) {
      if (stored.count(id) == 0 && building_ids_.count(id) == 0) record.pd_id = id;
    }
    if (record.pd_id < 0) return {ArrayCode::kResourceExhausted, "Exceed max PD number: 32"};
  }
  entry = store_->make_pd_entry(guid, kind, flags, record);
  building_guids_.insert(guid);
  building_ids_.insert(record.pd_id);
  // The uuid comes from the entry, not from the record: the record may hold 0, and release_drive
  // erases by the entry's value.
  building_uuids_.insert(entry.uuid());
  return {};
}

// Needs the entry exactly as reserve_drive filled it, since the three sets are cleared by its
// guid, id and uuid.
void RaidArray::release_drive(const zvapi::PhysicalDriveConfig& entry) {
  building_guids_.erase(entry.guid());
  building_ids_.erase(entry.pd_id());
  building_uuids_.erase(entry.uuid());
}

// Judges the outcome of building a drive. The order matters: a reported build failure gives its
// own text, and the null test must come before the queue count is read.
Refusal RaidArray::built_drive_refusal(const std::string& guid,
                                       const std::shared_ptr<ZolvaPhysicalDrive>& pd,
                                       const std::string& build_failure) const {
  if (!build_failure.empty()) return {ArrayCode::kFailedPrecondition, build_failure};
  if (!pd || pd->state == zvapi::PDS_MISSING) {
    return {ArrayCode::kFailedPrecondition, "Failed to create PD with \"" + guid + "\""};
  }
  // Once a group has a virtual drive the minimum queue count is fixed, so a drive with fewer
  // queues is turned away. Without one, commit_drive lowers the minimum instead: with a minimum of
  // 16, a drive with 8 queues makes it 8.
  if (any_group_has_vd() && pd->nrq < min_queue_count_) {
    return {ArrayCode::kFailedPrecondition,
            "Failed to prepare PD: too few io queues " + std::to_string(pd->nrq)};
  }
  return {};
}

// Second half of adding a drive, run once the build has ended, well or badly. The drive enters the
// store and pd_map_ after the last check, so a refused drive appears in neither.
RaidArray::DriveCommit RaidArray::commit_drive(const zvapi::PhysicalDriveConfig& entry,
                                               const std::shared_ptr<ZolvaPhysicalDrive>& pd,
                                               const std::string& build_failure) {
  // Released before anything can fail, so each way out of this method frees the guid, id and uuid.
  release_drive(entry);
  DriveCommit commit;
  // Taken before the minimum can drop; the caller hands it to uncommit_drive if the commit has to
  // be undone.
  commit.min_queue_before = min_queue_count_;
  const std::string& guid = entry.guid();
  auto refuse = [&](ArrayCode code, std::string text) {
    commit.refusal = {code, std::move(text)};
    return commit;
  };
  if (Refusal r = built_drive_refusal(guid, pd, build_failure); !r.ok()) {
    commit.refusal = std::move(r);
    return commit;
  }
  if (!any_group_has_vd() && pd->nrq < min_queue_count_) min_queue_count_ = pd->nrq;
  // Reserved, so only a change of the whole configuration (a restore) can have taken them.
  if (pd_map_.count(guid) != 0) return refuse(ArrayCode::kAlreadyExists, created_text(guid));
  if (store_->conf().pd_map_v3().count(entry.pd_id()) != 0) {
    min_queue_count_ = commit.min_queue_before;
    return refuse(ArrayCode::kAlreadyExists, exists_text(entry.pd_id()));
  }
  // The reserved entry has to be in the store before update_pd brings it in line with the live
  // drive.
  store_->put_pd(entry);
  store_->update_pd(*pd);
  if (pd->pd_type == zvapi::PDT_NVME_PCI) store_->update_pd_slot(*pd);
  pd_map_[guid] = pd;
  return commit;
}

Refusal RaidArray::being_created(const std::string& guid) {
  return {ArrayCode::kFailedPrecondition,
          "Device " + guid + " is being created (duplicated operation)."};
}

Refusal RaidArray::being_replaced(int32_t pd_id) {
  return {ArrayCode::kFailedPrecondition, "PD" + std::to_string(pd_id) + " is being replaced"};
}

// Reserves a drive that takes over the id of an existing one. That id is therefore expected to be
// in the configuration, and the test is whether another replacement of it is already running. The
// pair to this is release_replacement, not release_drive.
Refusal RaidArray::reserve_replacement(int32_t old_id, const std::string& guid, uint32_t kind,
                                       uint32_t flags, const PdAddRecord& record,
                                       zvapi::PhysicalDriveConfig& entry) {
  if (is_being_replaced(old_id)) return being_replaced(old_id);
  if (building_guids_.count(guid) != 0) return being_created(guid);
  if (pd_map_.count(guid) != 0) return {ArrayCode::kAlreadyExists, created_text(guid)};
  PdAddRecord taken = record;
  // Whatever id the caller's record holds, the new drive gets the old one's; the copy leaves the
  // caller's record unchanged.
  taken.pd_id = old_id;
  entry = store_->make_pd_entry(guid, kind, flags, taken);
  building_guids_.insert(guid);
  replacing_ids_.insert(old_id);
  return {};
}

void RaidArray::release_replacement(int32_t old_id, const zvapi::PhysicalDriveConfig& entry) {
  building_guids_.erase(entry.guid());
  replacing_ids_.erase(old_id);
}

// Undoes a successful commit_drive. The minimum queue count is overwritten with the value from
// before that commit, so a change made to it in between would be lost.
void RaidArray::uncommit_drive(const std::string& guid, int32_t pd_id, uint32_t min_queue_before) {
  pd_map_.erase(guid);
  store_->remove_pd(pd_id);
  min_queue_count_ = min_queue_before;
}

// Finds the drive by way of its stored guid, because pd_map_ is keyed by guid and not by id. On
// success the caller gets its own shared pointer, which keeps the drive alive after remove_drive
// has erased it from the map.
Refusal RaidArray::deletable_drive(uint32_t id, std::shared_ptr<ZolvaPhysicalDrive>& pd) const {
  const std::string name = "PD" + std::to_string(id);
  std::string guid;
  // The range test comes first, so the cast to a signed id cannot turn a large number negative.
  if (id >= static_cast<uint32_t>(kMaxPdCount) ||
      store_->get_pd_guid(static_cast<int32_t>(id), guid) != 0) {
    return {ArrayCode::kNotFound, name + " not in zolva config"};
  }
  auto it = pd_map_.find(guid);
  if (it == pd_map_.end() || !it->second) {
    return {ArrayCode::kNotFound, name + " not in physical_drives"};
  }
  if ((it->second->flags & zvapi::PDF_USED) != 0) {
    return {ArrayCode::kFailedPrecondition,
            name + " is still used by DG" + std::to_string(it->second->dg_id)};
  }
  pd = it->second;
  return {};
}

// Expects a drive that deletable_drive has let through; whether it is still in use is not checked
// again here.
void RaidArray::remove_drive(int32_t id, const std::shared_ptr<ZolvaPhysicalDrive>& pd) {
  // The minimum can rise only if this drive was one that set it, and it may move only while no
  // group has a virtual drive. With drives of 8 and 16 queues, removing the first raises it from 8
  // to 16.
  if (!any_group_has_vd() && pd->nrq == min_queue_count_) {
    min_queue_count_ = fewest_queues_without(pd.get());
  }
  hotspares_.remove_pd(pd->guid);
  hotspares_.save(store_->conf());
  store_->remove_pd(id);
  pd_map_.erase(pd->guid);
}

// Turns the client's text into a set of groups without changing anything. "none" yields an empty
// set without a refusal, so callers must look at the none flag and not at the set alone.
RaidArray::SpareGroups RaidArray::spare_groups(const std::string& value) const {
  SpareGroups groups;
  groups.none = value == "none";
  if (groups.none) return groups;
  if (value == "global") {
    groups.dgs = {kGlobalSpareDg};
    return groups;
  }
  std::vector<std::string> pieces;
  split(value, ", ", pieces);
  for (const std::string& piece : pieces) {
    long id = 0;
    // Text that is not wholly a number names no group (it is not taken as group 0).
    if (parse_dg_id(piece, id) && id >= INT32_MIN && id <= INT32_MAX &&
        dg_map_.count(static_cast<int32_t>(id)) != 0) {
      groups.dgs.insert(static_cast<int32_t>(id));
    } else {
      spdlog::warn("Invalid DG ID for hotspare: {}", piece);
    }
  }
  // A spare of no group would be stored nowhere: refused before anything changes.
  if (groups.dgs.empty()) {
    groups.refusal = {ArrayCode::kInvalidArgument,
                      "Invalid hotspare value: " + value +
                          " (\"none\", \"global\", or ids of existing DGs separated by commas)"};
  }
  return groups;
}

// Changes the spare list, then the stored configuration, and returns what restore_spare needs to
// go back.
RaidArray::SpareBefore RaidArray::assign_spare(const std::shared_ptr<ZolvaPhysicalDrive>& pd,
                                               const std::string& guid, const SpareGroups& groups) {
  SpareBefore before;
  // dgs_of_pd returns 0 for a drive that is a spare and fills in its groups; this must be read
  // before the list changes.
  before.was_spare = hotspares_.dgs_of_pd(guid, before.dgs) == 0;
  // A spare given other groups stays a spare throughout (no state change, no event).
  if (groups.none) {
    hotspares_.remove_pd(guid);
  } else {
    hotspares_.assign_pd(pd, groups.dgs);
  }
  hotspares_.save(store_->conf());
  store_->update_pd(*pd);  // the stored flags follow PDF_HOTSPARE
  return before;
}

// Puts back the live spare list alone; unlike assign_spare it does not write the store.
void RaidArray::restore_spare(const std::shared_ptr<ZolvaPhysicalDrive>& pd,
                              const std::string& guid, const SpareBefore& before) {
  if (before.was_spare) {
    hotspares_.assign_pd(pd, before.dgs);
  } else {
    hotspares_.remove_pd(guid);
  }
}

// Puts a drive back at its former position in the group after a replacement. record.pd_id must be
// the id the entry is stored under, because the entry is looked up by it right after add_pd. Null
// means the drive could not be stored or built.
std::shared_ptr<ZolvaPhysicalDrive> RaidArray::reenter_replaced_drive(const std::string& guid,
                                                                      uint32_t kind, uint32_t flags,
                                                                      PdAddRecord record,
                                                                      ZolvaDriveGroup& dg,
                                                                      size_t position) {
  if (store_->add_pd(guid, kind, flags, record) < 0) return nullptr;
  const zvapi::PhysicalDriveConfig entry = store_->conf().pd_map_v3().at(record.pd_id);
  std::shared_ptr<ZolvaPhysicalDrive> back(create_physical_drive(context_, entry));
  if (!back) return nullptr;
  pd_map_[guid] = back;
  dg.add_pd(back, position);
  store_->update_pd(*back);
  return back;
}

RaidArray::SpareTakeover RaidArray::take_over_spare(
    ZolvaDriveGroup& dg, const std::shared_ptr<ZolvaPhysicalDrive>& member,
    const std::string& guid) {
  auto it = pd_map_.find(guid);
  if (it == pd_map_.end()) return {{ArrayCode::kNotFound, "no drive " + guid}, nullptr};
  const std::shared_ptr<ZolvaPhysicalDrive> spare = it->second;
  spdlog::info("DG{}: replace failed PD{} with PD{}", dg.id, member->pd_id, spare->pd_id);
  // The group takes the drive first: if it refuses, the spare list and the store are still as they
  // were.
  if (!dg.replace_pd(member, spare).ok()) {
    spdlog::error("Failed to replace PD {} with PD{}", member->pd_id, spare->pd_id);
    return {{ArrayCode::kInternal, "the group cannot take PD" + std::to_string(spare->pd_id)},
            nullptr};
  }
  hotspares_.remove_pd(guid);
  hotspares_.save(store_->conf());
  store_->update_pd(*member);
  store_->update_dg(dg);
  return {{}, spare};
}

// Returns false when the drive belongs to no served group; nothing has been stored then, and
// rejoin_drive stores the drive itself.
bool RaidArray::restart_member_sync(const ZolvaPhysicalDrive& pd) {
  auto it = dg_map_.find(pd.dg_id);
  if (it == dg_map_.end() || !it->second) return false;
  ZolvaDriveGroup& dg = *it->second;
  if (dg.state == zvapi::DGS_RESYNC) {
    // Starts the resync over from 0. Pinning makes record_background_progress leave the position
    // alone, so a report from the running pass, say at 5000, cannot move it forward again.
    dg.sync_pos = 0;
    dg.sync_pos_pinned = true;
  }
  store_->update_dg(dg);
  return true;
}

// A negative change is a refusal and stores nothing; 0 means the state stayed as it was. For a
// group member, attach and detach tell the caller what is left to do, as neither is done here.
RaidArray::MarkerEdit RaidArray::edit_marker(const std::shared_ptr<ZolvaPhysicalDrive>& pd,
                                             int32_t marker) {
  MarkerEdit edit;
  edit.change = pd->set_marker(marker);
  if (edit.change < 0) {
    edit.refusal = {ArrayCode::kFailedPrecondition, "not in a valid state"};
    return edit;
  }
  if (edit.change > 0 && pd->dg_id >= 0) {
    if (edit.change == kPdStateBecameActive) {
      // The drive is to be attached only if its group is served and its reset succeeded.
      if (restart_member_sync(*pd)) edit.attach = pd->reset_pd() == 0;
    } else if (edit.change == kPdStateStoppedActive) {
      edit.detach = true;
    }
  }
  store_->update_pd(*pd);
  return edit;
}

// Returns the flags from before the change, which restore_drive_flags takes to undo it.
uint32_t RaidArray::set_drive_locating(ZolvaPhysicalDrive& pd, bool on) {
  const uint32_t before = pd.flags;
  if (on) {
    pd.flags |= zvapi::PDF_LOCATING;
  } else {
    pd.flags &= ~static_cast<uint32_t>(zvapi::PDF_LOCATING);
  }
  store_->update_pd(pd);
  return before;
}

void RaidArray::restore_drive_flags(ZolvaPhysicalDrive& pd, uint32_t flags) {
  pd.flags = flags;
}

// The drive is stored only after a successful hot-remove; on failure the error number travels with
// the refusal.
RaidArray::DriveStep RaidArray::drive_removed(ZolvaPhysicalDrive& pd) {
  if (const ErrnoResult r = pd.hot_removed(); r < 0) {
    return {{ArrayCode::kInternal, "hot-remove failed: " + std::to_string(r.value())}, r};
  }
  store_->update_pd(pd);
  return {};
}

RaidArray::DriveStep RaidArray::drive_arrived(ZolvaPhysicalDrive& pd) {
  if (const ErrnoResult r = pd.hot_plugged(); r < 0) {
    return {{ArrayCode::kInternal, "hotplug failed: " + std::to_string(r.value())}, r};
  }
  return {};
}

// A member of a served group is stored through its group by restart_member_sync; a drive without a
// group, or whose group is not served, is stored by itself.
RaidArray::Rejoin RaidArray::rejoin_drive(const ZolvaPhysicalDrive& pd) {
  open_change();
  Rejoin rejoined;
  rejoined.member = pd.dg_id >= 0;
  if (!rejoined.member || !restart_member_sync(pd)) store_drive(pd);
  return rejoined;
}

RaidArray::Rejoin RaidArray::take_up_unlocked_drive(ZolvaPhysicalDrive& pd) {
  if (const DriveStep arrived = drive_arrived(pd); !arrived.refusal.ok()) {
    spdlog::warn("PD{}: unlocked, but its set-up failed: {}", pd.pd_id, arrived.rc);
    return {
        {ArrayCode::kInternal, "its set-up failed (" + std::to_string(arrived.rc.value()) + ")"}};
  }
  // Set-up can return success and still leave the drive missing, so the state is tested as well as
  // the result.
  if (pd.state == zvapi::PDS_MISSING) {
    return {{ArrayCode::kInternal, "its set-up refused the controller"}};
  }
  const zvapi::ZolvaConfig& conf = store_->conf();
  pd.check_metadata(conf.config_epoch(), conf.uuid_high(), conf.uuid_low());
  // Drops any configuration copy the drive offered as newer, so that take_newest_drive_copy cannot
  // pick it.
  pd.newer_copy.reset();
  spdlog::info("PD{}: unlocked by its new key, back in state {}", pd.pd_id,
               pd_state_to_string(static_cast<int32_t>(pd.state)));
  return rejoin_drive(pd);
}

// The new drive must already be committed under this guid, as at() does not accept an absent key.
std::shared_ptr<ZolvaPhysicalDrive> RaidArray::place_replacement(ZolvaDriveGroup& dg,
                                                                 size_t position,
                                                                 const std::string& guid) {
  std::shared_ptr<ZolvaPhysicalDrive> pd = pd_map_.at(guid);
  dg.add_pd(pd, position);
  store_group(dg);
  open_change();
  return pd;
}

bool RaidArray::drive_failed_by_gpu(ZolvaPhysicalDrive& pd) {
  // Zero or less means the marker changed nothing, so neither the group nor the store needs an
  // update.
  if (pd.set_marker(zvapi::PDM_BAD) <= 0) return false;
  if (auto it = dg_map_.find(pd.dg_id); it != dg_map_.end()) it->second->refresh_state();
  store_->update_pd(pd);
  return true;
}

bool RaidArray::check_drives_smart() {
  bool any = false;
  // check_smart stands left of the || on purpose: the other way round, the first true result would
  // stop the remaining drives from being checked.
  for (const auto& [guid, pd] : pd_map_) any = pd->check_smart() || any;
  return any;
}

// Picks the copy with the highest config_epoch; on a tie the drive met first in pd_map_ wins. With
// epochs 7, 9 and 9 the first 9 is taken.
std::optional<RaidArray::DriveCopy> RaidArray::take_newest_drive_copy() {
  std::shared_ptr<ZolvaPhysicalDrive> from;
  for (const auto& [guid, pd] : pd_map_) {
    if (pd->newer_copy &&
        (!from || pd->newer_copy->config_epoch() > from->newer_copy->config_epoch())) {
      from = pd;
    }
  }
  if (!from) return std::nullopt;
  DriveCopy taken{std::move(*from->newer_copy), from->pd_id};
  // The losing copies go too, so a second call finds nothing until a drive offers a new one. The
  // chosen copy was moved out before this loop.
  for (const auto& [guid, pd] : pd_map_) pd->newer_copy.reset();
  return taken;
}

}  // namespace zolva
