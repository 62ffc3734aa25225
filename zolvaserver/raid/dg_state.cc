// The drive group's state evaluation and its layout record in the page shared with the GPU.
#include <spdlog/spdlog.h>

#include "zolvaapi.pb.h"
#include "zolvaserver/events/zolva_event_db.h"
#include "zolvaserver/raid/cc_manager.h"
#include "zolvaserver/raid/dg_state_machine.h"
#include "zolvaserver/raid/drive_group.h"
#include "zolvaserver/raid/physical_drive.h"

namespace zolva {

bool ZolvaDriveGroup::repeats_last_run(const DgStateInput& in, int32_t new_state) const {
  // The first evaluation of a run (from unknown) into a state that asks for attention: when
  // the last thing the event store holds about this group is that very state, nothing changed
  // since it was recorded, and it is not recorded again at every start. A group made anew
  // after a delete has the delete (or its creation) last, so its states are recorded.
  const bool attention = new_state == zvapi::DGS_DEGRADED ||
                         new_state == zvapi::DGS_PARTIALLY_DEGRADED ||
                         new_state == zvapi::DGS_FAILED || new_state == zvapi::DGS_OFFLINE ||
                         new_state == zvapi::DGS_RESCUE;
  // Later changes within a run start from a known state and are therefore recorded, even when they
  // return to an earlier state.
  if (in.old_state != zvapi::DGS_UNKNOWN || !attention) return false;
  if (!events) return false;
  std::vector<uint64_t> codes{kEventDgCreated, kEventDgDeleted};
  // States without an event code give a negative number, which must not reach the unsigned cast.
  for (int32_t s = zvapi::DriveGroupState_MIN; s <= zvapi::DriveGroupState_MAX; ++s)
    if (dg_state_event_code(s) >= 0) codes.push_back(static_cast<uint64_t>(dg_state_event_code(s)));
  return events->last_event_code(codes, "dg_id", std::to_string(id)) ==
         dg_state_event_code(new_state);
}

// Takes a snapshot of the group and its members, has evaluate_dg_state judge it, then takes over
// the resulting flags and state. Recording the event is separate: without an event store the state
// still changes.
int32_t ZolvaDriveGroup::update_dg_state() {
  sync_pos_pinned = false;
  DgStateInput in;
  in.dg_id = id;
  in.mode = mode;
  in.flags = flags;
  in.parity_count = parity_count;
  in.old_state = state;
  in.members.reserve(members.size());
  for (const auto& pd : members)
    in.members.push_back({pd->state, (pd->flags & zvapi::PDF_DEGRADED) != 0});

  DgStateOutcome out = evaluate_dg_state(in);
  flags = out.flags;
  if (out.event && repeats_last_run(in, out.state)) {
    spdlog::info("DG{} is {} as when the service last ran", id, dg_state_text(out.state));
    // Drops the event alone; the new state and flags still take effect.
    out.event.reset();
  }
  if (out.event) {
    if (events) events->add_event(static_cast<uint64_t>(out.event->code), out.event->values);
  }
  state = out.state;
  return state;
}

// The order matters: the state is evaluated first, the consistency check is asked about that new
// state, and publish_layout then writes both out.
void ZolvaDriveGroup::refresh_state() {
  DgCcCheck cc;
  // Page records are written for ids 0 to 3. Without a record the state is still evaluated.
  const bool has_page = ipc_page != nullptr && ipc_page->valid() && id >= 0 && id < 4;
  if (has_page) {
    const std::size_t rec = dgrec::pending(id);
    // Mode and size are stored here because publish_layout returns early for a group that is not
    // up and does not write them.
    ipc_page->store<uint16_t>(rec + dgrec::kMode, static_cast<uint16_t>(mode));
    ipc_page->store<uint64_t>(rec + dgrec::kSizeBlocks, block_num);
  }
  update_dg_state();
  if (cc_manager) cc = cc_manager->dg_cc_check(id, state);
  publish_layout(cc);
}

// Finds the rebuilds that have no valid source, one flag per member in member order, and logs what
// changed since the last call. Outside the rescue state no member is flagged, so earlier holds
// end.
std::vector<bool> ZolvaDriveGroup::update_unsourced_rebuilds() {
  std::vector<bool> unsourced(members.size(), false);
  std::set<int32_t> now;
  if (state == zvapi::DGS_RESCUE) {
    DgStateInput in;
    in.mode = mode;
    in.parity_count = parity_count;
    for (const auto& pd : members)
      in.members.push_back({pd->state, (pd->flags & zvapi::PDF_DEGRADED) != 0});
    // The returned positions index in.members, which was filled in the order of members, so they
    // fit both lists.
    for (size_t i : rebuilds_without_source(in)) {
      unsourced[i] = true;
      now.insert(members[i]->pd_id);
    }
  }
  // Compared with the previous set, so a hold that lasts over several refreshes is logged once. If
  // the old set is {3, 5} and the new one {5, 7}, PD7 gets the warning and PD3 is looked at below.
  for (int32_t pd_id : now) {
    if (rebuilds_unsourced.count(pd_id) == 0)
      spdlog::warn("DG{}: PD{} rebuild not started: no member of DG{} holds a valid copy", id,
                   pd_id, id);
  }
  for (int32_t pd_id : rebuilds_unsourced) {
    if (now.count(pd_id) != 0) continue;
    // A drive that has left the group or is no longer rebuilding drops out without a message.
    for (const auto& pd : members) {
      if (pd->pd_id == pd_id && pd->state == zvapi::PDS_REBUILD)
        spdlog::info("DG{}: PD{} rebuild can start: a member of DG{} holds a valid copy", id, pd_id,
                     id);
    }
  }
  // Replaced last, since both loops above need the old set.
  rebuilds_unsourced = std::move(now);
  return unsourced;
}

// Answers from the set kept by the last publish_layout; an empty string means the drive is not
// held back.
std::string ZolvaDriveGroup::rebuild_hold_reason(int32_t pd_id) const {
  if (rebuilds_unsourced.count(pd_id) == 0) return "";
  return "not started: no member of DG" + std::to_string(id) + " holds a valid copy";
}

void ZolvaDriveGroup::publish_layout(const DgCcCheck& cc) {
  const bool has_page = ipc_page != nullptr && ipc_page->valid() && id >= 0 && id < 4;
  // With no record, rec stays null and the page writes are skipped, but the rebuild holds and
  // member marks are still updated.
  unsigned char* rec = has_page ? ipc_page->bytes() + dgrec::pending(id) : nullptr;
  if (!dg_state_is_up(state)) {
    // The slot describes no members; mode and size stay for the kernels' reference.
    if (rec) rec[dgrec::kMembers] = 0;
    // A group that is down holds no rebuilds back, so rebuild_hold_reason turns empty for its
    // drives.
    rebuilds_unsourced.clear();
    return;
  }
  const size_t count = members.size() < dgrec::kMaxMembers ? members.size() : dgrec::kMaxMembers;
  if (members.size() > dgrec::kMaxMembers)
    spdlog::error("DG{}: {} members, the layout record holds {}", id, members.size(),
                  dgrec::kMaxMembers);
  if (rec) {
    const std::size_t base = dgrec::pending(id);
    rec[dgrec::kMembers] = static_cast<unsigned char>(count);
    ipc_page->store<uint16_t>(base + dgrec::kState, static_cast<uint16_t>(state));
    ipc_page->store<uint64_t>(base + dgrec::kResumeSector, sync_pos);
    // Replaces bit 0, the read-only mark, and keeps the other bits: 6 becomes 7 for a read-only
    // group.
    rec[dgrec::kFlags] = static_cast<unsigned char>((rec[dgrec::kFlags] & ~1u) |
                                                    ((flags & zvapi::DGF_READONLY) ? 1u : 0u));
    const bool zero_init = (flags & zvapi::DGF_ZERO_INIT) != 0;
    rec[dgrec::kZeroInit] = zero_init ? 1 : 0;
    if (cc.checking && (state == zvapi::DGS_OPTIMAL || state == zvapi::DGS_PARTIALLY_DEGRADED)) {
      rec[dgrec::kCcPolicy] = static_cast<unsigned char>(cc.policy);
      // Overwrites the sync position stored above, so a running check resumes from its own
      // position; this store has to stay after that one.
      ipc_page->store<uint64_t>(base + dgrec::kResumeSector, cc.cur_pos);
    } else {
      // Clears a policy left from an earlier publish.
      rec[dgrec::kCcPolicy] = 0;
    }
    // Zero initialisation runs at high speed regardless of the group's rebuild_speed.
    rec[dgrec::kSpeed] = static_cast<unsigned char>(
        zero_init ? static_cast<uint32_t>(zvapi::RBS_HIGH) : rebuild_speed);
  }
  // Needed before the member loop, which reads a flag for each member it writes.
  const std::vector<bool> unsourced = update_unsourced_rebuilds();
  for (size_t i = 0; i < count; ++i) {
    ZolvaPhysicalDrive& pd = *members[i];
    if (rec) {
      const std::size_t m = dgrec::pending(id) + dgrec::kMemberBase + dgrec::kMemberBytes * i;
      unsigned char* e = ipc_page->bytes() + m;
      e[0] = static_cast<unsigned char>(pd.instance);
      // A rebuild without a source is not offered: the GPU sees the member offline.
      e[1] = static_cast<unsigned char>(unsourced[i] ? static_cast<uint32_t>(zvapi::PDS_OFFLINE)
                                                     : pd.state);
      e[2] = static_cast<unsigned char>(pd.pd_type | (pd.is_hdd() ? 128u : 0u) |
                                        (pd.dblfwd_forced ? 64u : 0u));
      // Two values share the byte: qlen in the low four bits, lba_shift in the high four. A qlen
      // of 3 and a shift of 12 give 3 + 192 = 195.
      e[3] = static_cast<unsigned char>((pd.qlen & 0xFu) | (pd.lba_shift * 16u));
      ipc_page->store<uint32_t>(m + 4, pd.get_nsid());
    }
    pd.mark_degraded_if_inactive();
  }
  // Members beyond the record's capacity are not published but are still marked.
  for (size_t i = count; i < members.size(); ++i) members[i]->mark_degraded_if_inactive();
}

}  // namespace zolva
