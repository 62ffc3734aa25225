// HotspareTable: which unconfigured drives are reserved to replace a failed member, for which
// drive groups (id -1: the global pool), and the choice of candidates for a failed member.
//
// Invariant kept by every operation: a guid is in `all_spares` exactly when `pd_dgs` has an
// entry for it, and a guid is in `dg_spares[g]` exactly when g is in `pd_dgs[guid]`. A
// `dg_spares` entry may be left with an empty set (it still stops the fall-back to the global
// pool only while it is not empty, see choose()).
//
// Guids compare as byte strings (std::string order). No lock of its own: every operation runs
// under the service-wide mutex. The table keeps each spare's PDF_HOTSPARE flag and state in
// step (ZolvaPhysicalDrive::update_pd_state with mode 0).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "zolvaserver/platform/error_domain.h"

namespace zvapi {
class ZolvaConfig;
}

namespace zolva {

class ZolvaPhysicalDrive;

inline constexpr int32_t kGlobalSpareDg = -1;

class HotspareTable {
 public:
  using DriveRef = std::shared_ptr<ZolvaPhysicalDrive>;
  using DriveMap = std::map<std::string, DriveRef>;  // the service's drives by guid

  // Fills the table from the `hotspares` map of `config`. A guid that names no drive of
  // `drives` is logged at warning level and left out; one that names a group member (PDF_USED)
  // is logged as an error and left out (the next save drops both from `hotspares`).
  void load(const zvapi::ZolvaConfig& config, const DriveMap& drives);

  // Makes `drive` a spare of every group of `dgs` (kGlobalSpareDg for the global pool), in
  // addition to the groups it already serves; sets PDF_HOTSPARE and recomputes its state.
  void add_pd(const DriveRef& drive, const std::set<int32_t>& dgs);
  // Makes `drive` the spare of exactly the groups of `dgs`: those it served before and not in
  // `dgs` are dropped. A drive that is a spare already keeps PDF_HOTSPARE throughout, so its
  // state never passes through unconfigured good (no event for a change that did not happen).
  void assign_pd(const DriveRef& drive, const std::set<int32_t>& dgs);
  // The drive is no spare any more (nothing when it is none); clears PDF_HOTSPARE.
  void remove_pd(const std::string& guid);
  // The group's dedicated spares lose the group; those left without a group stop being spares.
  void remove_dg(int32_t dg_id);

  // The usable spares for group `dg_id` whose usable size holds `required_sects` sectors and
  // whose state is PDS_HOTSPARE, in guid order. The group's dedicated set when it is not
  // empty (never the global pool then), else the global pool. 0 when `out` holds at least
  // one guid; -2 otherwise (`out` untouched when neither set exists).
  ErrnoResult choose(int32_t dg_id, uint64_t required_sects, std::set<std::string>& out) const;
  // The groups spare `guid` serves: 0, or -2 when it is no spare (`out` untouched).
  ErrnoResult dgs_of_pd(const std::string& guid, std::set<int32_t>& out) const;

  // Rewrites the `hotspares` map of `config` from dg_spares, groups ascending, guids in order;
  // an empty set gives an entry without guids. The caller saves the configuration afterwards.
  void save(zvapi::ZolvaConfig& config) const;

  // ---- fields, in this order
  std::map<std::string, DriveRef> all_spares;
  std::map<std::string, std::set<int32_t>> pd_dgs;
  std::map<int32_t, std::set<std::string>> dg_spares;

 private:
  // The spare `guid` serves no group any more; its flag and its place among the spares stay.
  void drop_groups(const std::string& guid);
};

}  // namespace zolva
