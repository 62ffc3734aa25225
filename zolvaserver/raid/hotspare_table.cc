/*
 * Keeps track of which drives stand by as hot spares and for which groups. Three maps share that
 * state and must change in step: `dg_spares` leads from a group to guids, `pd_dgs` from a guid
 * back to its groups, and `all_spares` holds the drives. Loading and adding fill them and mark the
 * drive as a spare; removal takes the entries out and clears the mark. When a member needs
 * replacing, `choose` lists the fitting spares, and `save` writes the group map back to the
 * configuration.
 */
#include "zolvaserver/raid/hotspare_table.h"

#include <spdlog/spdlog.h>

#include "zolvaapi.pb.h"
#include "zolvaserver/base/enum_text.h"
#include "zolvaserver/platform/error_domain.h"
#include "zolvaserver/raid/physical_drive.h"

namespace zolva {

namespace {

// The state must be evaluated again after the flag changes, because `choose` goes by the HOTSPARE
// state and not by the flag.
void set_hotspare_flag(ZolvaPhysicalDrive& drive, bool on) {
  if (on)
    drive.flags |= zvapi::PDF_HOTSPARE;
  else
    drive.flags &= ~static_cast<uint32_t>(zvapi::PDF_HOTSPARE);
  drive.update_pd_state(kPdModeNormal);
}

}  // namespace

void HotspareTable::load(const zvapi::ZolvaConfig& config, const DriveMap& drives) {
  // Walk the entries in ascending group id (protobuf maps have no order of their own).
  std::map<int32_t, const zvapi::HotsparePDs*> entries;
  for (const auto& [dg, spares] : config.hotspares()) entries[dg] = &spares;
  for (const auto& [dg, spares] : entries) {
    for (const std::string& guid : spares->pd_guids()) {
      spdlog::debug("hotpare for dg {}: {}", dg, guid);
      auto drive = drives.find(guid);
      if (drive == drives.end() || !drive->second) {
        // The configuration names a drive the service does not hold: it cannot serve.
        spdlog::warn("Hotspare {} of DG{} is not a known drive", guid, dg);
        continue;
      }
      if (drive->second->flags & zvapi::PDF_USED) {
        // A group member holds that group's data: it is never handed out as a spare.
        spdlog::error("Hotspare {} of DG{} is a member of DG{}; not used as a spare", guid, dg,
                      drive->second->dg_id);
        continue;
      }
      dg_spares[dg].insert(guid);
      pd_dgs[guid].insert(dg);
      all_spares[guid] = drive->second;
    }
  }
  // Done after the walk, so a drive listed for several groups is marked once.
  for (auto& [guid, drive] : all_spares) set_hotspare_flag(*drive, true);
}

void HotspareTable::add_pd(const DriveRef& drive, const std::set<int32_t>& dgs) {
  if (!drive) return;
  const std::string& guid = drive->guid;
  std::set<int32_t>& served = pd_dgs[guid];
  for (int32_t dg : dgs) {
    served.insert(dg);
    dg_spares[dg].insert(guid);
  }
  all_spares.emplace(guid, drive);
  set_hotspare_flag(*drive, true);
}

// Replaces the groups where add_pd extends them: a spare of {0, 1} given {2} ends with {2}, not
// {0, 1, 2}.
void HotspareTable::assign_pd(const DriveRef& drive, const std::set<int32_t>& dgs) {
  if (!drive) return;
  drop_groups(drive->guid);
  add_pd(drive, dgs);
}

// Leaves the drive in `all_spares` with its flag set, and may leave a group with an empty set,
// which `choose` treats like no set.
void HotspareTable::drop_groups(const std::string& guid) {
  auto served = pd_dgs.find(guid);
  if (served == pd_dgs.end()) return;
  for (int32_t dg : served->second) {
    if (auto set = dg_spares.find(dg); set != dg_spares.end()) set->second.erase(guid);
  }
  pd_dgs.erase(served);
}

void HotspareTable::remove_pd(const std::string& guid) {
  auto spare = all_spares.find(guid);
  if (spare == all_spares.end()) return;
  drop_groups(guid);
  // This copy keeps the drive alive after the erase, which may drop the last other reference,
  // until its flag is cleared.
  DriveRef drive = spare->second;
  all_spares.erase(spare);
  if (drive) set_hotspare_flag(*drive, false);
}

void HotspareTable::remove_dg(int32_t dg_id) {
  auto entry = dg_spares.find(dg_id);
  if (entry == dg_spares.end()) return;
  // drop_groups cannot be used here: it would erase from the very set being walked. The group's
  // own entry goes last for the same reason.
  for (const std::string& guid : entry->second) {
    auto served = pd_dgs.find(guid);
    if (served == pd_dgs.end()) continue;
    served->second.erase(dg_id);
    if (!served->second.empty()) continue;  // still serves another group or the global pool
    pd_dgs.erase(served);
    if (auto spare = all_spares.find(guid); spare != all_spares.end()) {
      DriveRef drive = spare->second;
      all_spares.erase(spare);
      if (drive) set_hotspare_flag(*drive, false);
    }
  }
  dg_spares.erase(entry);
}

ErrnoResult HotspareTable::choose(int32_t dg_id, uint64_t required_sects,
                                  std::set<std::string>& out) const {
  auto set = dg_spares.find(dg_id);
  // The global pool stands in only for a group with no spares of its own. If a group's single
  // spare has 1000 sectors and 2000 are required, the answer is -kEnoent and the pool is not
  // tried.
  if (set == dg_spares.end() || set->second.empty()) set = dg_spares.find(kGlobalSpareDg);
  if (set == dg_spares.end()) return -kEnoent;
  out.clear();
  for (const std::string& guid : set->second) {
    auto spare = all_spares.find(guid);
    if (spare == all_spares.end() || !spare->second) continue;
    const ZolvaPhysicalDrive& drive = *spare->second;
    spdlog::debug("hotspare {}: state {} sects {} required {}", guid,
                  pd_state_to_string(static_cast<int32_t>(drive.state)), drive.nr_sects,
                  required_sects);
    if (drive.state == zvapi::PDS_HOTSPARE && required_sects <= drive.nr_sects) out.insert(guid);
  }
  return out.empty() ? -kEnoent : 0;
}

ErrnoResult HotspareTable::dgs_of_pd(const std::string& guid, std::set<int32_t>& out) const {
  auto served = pd_dgs.find(guid);
  if (served == pd_dgs.end()) return -kEnoent;
  out = served->second;
  return 0;
}

void HotspareTable::save(zvapi::ZolvaConfig& config) const {
  auto& map = *config.mutable_hotspares();
  map.clear();
  // A group whose set has become empty is still written, as an entry without guids; loading it
  // adds no spare.
  for (const auto& [dg, guids] : dg_spares) {
    zvapi::HotsparePDs& entry = map[dg];
    for (const std::string& guid : guids) entry.add_pd_guids(guid);
  }
}

}  // namespace zolva
