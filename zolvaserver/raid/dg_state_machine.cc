/*
 * Turns a drive group's mode, flags and members into its new state, changed flags, stale marks and
 * state event, without touching the group itself. evaluate_dg_state settles the held-failed and
 * unknown-mode cases first; otherwise evaluate_members picks the walk for the RAID layout. The
 * walk starts from optimal and reads members in order, so a later member sees the state left by
 * earlier ones. The steps after it then map that raw result to partly degraded, rescue, init and
 * resync, in that order. rebuilds_without_source stands apart and judges rebuilds from the mode
 * and members, without the flags.
 */
#include "zolvaserver/raid/dg_state_machine.h"

#include <spdlog/spdlog.h>

#include "zolvaapi.pb.h"
#include "zolvaserver/base/raid_level.h"

namespace zolva {
namespace {

// The working state of one evaluation.
struct Walk {
  int32_t s = zvapi::DGS_OPTIMAL;
  bool p = false;  // partial: enough members online that the group is only partly degraded
  bool y = false;  // sync source: enough copies to resynchronise from
};

bool is_online(const DgMemberState& m) {
  return m.state == zvapi::PDS_ONLINE;
}
bool is_rebuilding(const DgMemberState& m) {
  return m.state == zvapi::PDS_REBUILD;
}

void walk_raid0(const DgStateInput& in, bool rescue, Walk& w) {
  for (const DgMemberState& m : in.members) {
    if (is_online(m)) continue;
    // Stale marks are not read in rescue, and evaluate_members later turns an offline set here
    // into failed.
    if (rescue) {
      if (!is_rebuilding(m)) w.s = zvapi::DGS_OFFLINE;
      continue;
    }
    if (m.stale) {
      w.s = zvapi::DGS_FAILED;
      return;
    }
    // No return here: a stale member after a missing one must still be able to turn offline into
    // failed.
    w.s = zvapi::DGS_OFFLINE;
  }
}

void walk_raid1(const DgStateInput& in, bool rescue, Walk& w) {
  const bool init = (in.flags & zvapi::DGF_INIT) != 0;
  const size_t n = in.members.size();
  // Outside init, stale and missing must reach n to fail the group or take it offline, so one
  // online member prevents both. alive also counts rebuilding members: one online and one
  // rebuilding give a sync source, but not partial.
  size_t alive = 0, online = 0, stale = 0, missing = 0;
  for (const DgMemberState& m : in.members) {
    if (is_online(m)) {
      ++alive;
      ++online;
      if (alive >= 2) w.y = true;
      if (online >= 2) w.p = w.y = true;
      continue;
    }
    const bool rebuilding = is_rebuilding(m);
    if (rebuilding) {
      ++alive;
      if (alive >= 2) w.y = true;
    }
    if (!rescue && m.stale) {
      ++stale;
      if (init) {
        w.s = zvapi::DGS_FAILED;
        return;
      }
    }
    // Outside rescue a rebuilding member counts as missing too. The offline test matters for init
    // with rescue: when a rebuilding member follows a missing one, it keeps the group offline
    // instead of letting the last line of the loop make it recovery.
    if (!(rescue && w.s != zvapi::DGS_OFFLINE && rebuilding)) {
      ++missing;
      if (init) {
        w.s = zvapi::DGS_OFFLINE;
        continue;
      }
    }
    if (stale == n) {
      w.s = zvapi::DGS_FAILED;
      return;
    }
    if (missing == n) {
      w.s = zvapi::DGS_OFFLINE;
      return;
    }
    // Recovery outlasts a later missing member: online, rebuilding, missing, in that order, end in
    // recovery rather than degraded.
    w.s = (rebuilding || w.s == zvapi::DGS_RECOVERY) ? zvapi::DGS_RECOVERY : zvapi::DGS_DEGRADED;
  }
}

void walk_parity(const DgStateInput& in, bool rescue, Walk& w) {
  const bool init_or_resync = (in.flags & (zvapi::DGF_INIT | zvapi::DGF_RESYNC)) != 0;
  const size_t p = in.parity_count;
  size_t not_online = 0, stale = 0, missing = 0;
  for (const DgMemberState& m : in.members) {
    if (is_online(m)) continue;
    ++not_online;
    const bool rebuilding = is_rebuilding(m);
    if (!rescue && m.stale) {
      ++stale;
      if (init_or_resync) {
        w.s = zvapi::DGS_FAILED;
        return;
      }
    }
    if (!(rescue && w.s != zvapi::DGS_OFFLINE && rebuilding)) {
      ++missing;
      if (init_or_resync) {
        w.s = zvapi::DGS_OFFLINE;
        continue;
      }
    }
    // Cleared once the members out use up the parity: the first one on RAID5, the second on RAID6.
    if (not_online >= p) w.p = false;
    // Tested before missing because a stale member is counted in both. On RAID5, one online and
    // two stale members reach stale 2 > 1 and fail; one stale and one merely missing leave stale
    // at 1 and missing at 2, which is offline.
    if (stale > p) {
      w.s = zvapi::DGS_FAILED;
      return;
    }
    if (missing > p) {
      w.s = zvapi::DGS_OFFLINE;
      return;
    }
    w.s = (rebuilding || w.s == zvapi::DGS_RECOVERY) ? zvapi::DGS_RECOVERY : zvapi::DGS_DEGRADED;
  }
}

// Mirror pairs (i, n-1-i); with an odd count the middle member takes no part.
void walk_raid10(const DgStateInput& in, bool rescue, Walk& w) {
  const bool init = (in.flags & zvapi::DGF_INIT) != 0;
  const size_t n = in.members.size();
  for (size_t i = 0; i < n / 2; ++i) {
    const DgMemberState& a = in.members[i];
    const DgMemberState& b = in.members[n - 1 - i];
    const bool a_on = is_online(a), b_on = is_online(b);
    const bool a_rb = is_rebuilding(a), b_rb = is_rebuilding(b);
    if (init) {
      if (a.stale || b.stale) {
        w.s = zvapi::DGS_FAILED;
        return;
      }
      if (w.s != zvapi::DGS_OFFLINE && a_on && b_on) {
        w.p = w.y = true;
      } else {
        w.s = zvapi::DGS_OFFLINE;
      }
      continue;
    }
    // kX is a pair with one online copy and lets the walk go on; kZ is a pair without one and ends
    // it. kNone means the branch has already settled the pair.
    enum { kNone, kX, kZ } action = kNone;
    if (a_on && b_on) {
      w.p = w.y = true;
    } else if (a_on) {
      action = kX;
    } else if (!a_rb && rescue) {
      if (b_on) {
        action = kX;
      } else if (b_rb) {
        action = kZ;
      } else {
        w.s = zvapi::DGS_OFFLINE;
      }
    } else if (!b_on) {  // a rebuilding, or R clear; b not online
      action = kZ;
    } else if (a_rb) {  // b online
      w.s = zvapi::DGS_RECOVERY;
      w.y = true;
    } else {  // a not online, R clear, b online
      action = kX;
    }
    if (action == kX) {
      if (b_rb || w.s == zvapi::DGS_RECOVERY) {
        w.s = zvapi::DGS_RECOVERY;
        w.y = true;
      } else {
        w.s = zvapi::DGS_DEGRADED;
      }
    } else if (action == kZ) {
      // No online copy in the pair.
      w.s = (!a.stale || !b.stale) ? zvapi::DGS_OFFLINE : zvapi::DGS_FAILED;
      return;
    }
  }
}

bool known_mode(int32_t mode) {
  return raid_level(mode) != nullptr;
}

bool parity_mode(int32_t mode) {
  const RaidLevel* level = raid_level(mode);
  return level && level->layout == RaidLayout::kParity;
}

// Steps 3 to 7 for a group that is not held failed; updates w and flags.
void evaluate_members(const DgStateInput& in, Walk& w, uint32_t& flags) {
  const bool rescue = (in.flags & zvapi::DGF_RESCUE) != 0;
  // Parity groups start partial and walk_parity clears it; the mirror walks start from false and
  // set it.
  w.p = parity_mode(in.mode);
  const RaidLevel* level = raid_level(in.mode);
  switch (level ? level->layout : RaidLayout::kParity) {
    case RaidLayout::kStriped:
      walk_raid0(in, rescue, w);
      break;
    case RaidLayout::kMirrored:
      walk_raid1(in, rescue, w);
      break;
    case RaidLayout::kStripedMirrors:
      walk_raid10(in, rescue, w);
      break;
    case RaidLayout::kParity:
      walk_parity(in, rescue, w);
      break;
  }
  if (w.s == zvapi::DGS_DEGRADED && w.p) w.s = zvapi::DGS_PARTIALLY_DEGRADED;

  // Comes before the init and resync steps, so a group in rescue cannot enter either of those
  // states.
  if (rescue) w.s = (w.s == zvapi::DGS_OFFLINE) ? zvapi::DGS_FAILED : zvapi::DGS_RESCUE;

  if ((flags & zvapi::DGF_INIT) && w.s == zvapi::DGS_OPTIMAL) w.s = zvapi::DGS_INIT;

  if ((flags & zvapi::DGF_RESYNC) && w.s != zvapi::DGS_FAILED && w.s != zvapi::DGS_OFFLINE &&
      w.s != zvapi::DGS_RESCUE) {
    // With init and resync both set, a parity group with its members online is already init here,
    // not optimal, and so fails.
    if (parity_mode(in.mode)) {
      w.s = (w.s == zvapi::DGS_OPTIMAL) ? zvapi::DGS_RESYNC : zvapi::DGS_FAILED;
    } else if (w.y) {
      w.s = zvapi::DGS_RESYNC;
    } else {
      if (w.s != zvapi::DGS_DEGRADED) spdlog::error("Unexpected DG{} state: {}", in.dg_id, w.s);
      flags &= ~static_cast<uint32_t>(zvapi::DGF_RESYNC);
    }
  }

  // DGF_INCONSISTENT makes the next evaluation fail without reading the members. DGF_RESCUE is
  // left as it was.
  if (w.s == zvapi::DGS_FAILED) {
    flags |= zvapi::DGF_INCONSISTENT;
    flags &= ~static_cast<uint32_t>(zvapi::DGF_INIT | zvapi::DGF_RESYNC | zvapi::DGF_ZERO_INIT);
  }
}

}  // namespace

DgStateOutcome evaluate_dg_state(const DgStateInput& in) {
  DgStateOutcome out;
  Walk w;
  uint32_t flags = in.flags;
  const bool held_failed = (in.flags & zvapi::DGF_INCONSISTENT) && !(in.flags & zvapi::DGF_RESCUE);
  // This path leaves the flags unchanged, so an init bit set beside DGF_INCONSISTENT stays.
  if (held_failed) {
    w.s = zvapi::DGS_FAILED;
  } else if (!known_mode(in.mode)) {
    spdlog::error("Unknown DG{} mode: {}", in.dg_id, in.mode);
    w.s = zvapi::DGS_OFFLINE;
  } else {
    evaluate_members(in, w, flags);
  }

  out.state = w.s;
  out.flags = flags;
  out.partial = w.p;
  out.sync_source = w.y;
  out.up = dg_state_is_up(w.s);
  if (out.up) {
    for (size_t i = 0; i < in.members.size(); ++i) {
      if (!is_online(in.members[i]) && !is_rebuilding(in.members[i])) out.mark_stale.push_back(i);
    }
  }
  if (w.s != in.old_state) {
    DgStateEvent ev;
    ev.code = dg_state_event_code(w.s);
    ev.key = dg_state_event_key(w.s);
    ev.values["dg_id"] = std::to_string(in.dg_id);
    ev.values["st_old"] = dg_state_text(in.old_state);
    out.event = std::move(ev);
  }
  return out;
}

std::vector<size_t> rebuilds_without_source(const DgStateInput& in) {
  const size_t n = in.members.size();
  // A valid copy: a member online whose data is current.
  auto holds_copy = [&](size_t i) { return is_online(in.members[i]) && !in.members[i].stale; };
  size_t holding = 0;
  for (size_t i = 0; i < n; ++i) holding += holds_copy(i) ? 1 : 0;
  std::vector<size_t> out;
  for (size_t i = 0; i < n; ++i) {
    if (!is_rebuilding(in.members[i])) continue;
    bool source = false;
    switch (in.mode) {
      case zvapi::DGM_RAID1:
        // Member i is rebuilding, so it is not itself among those counted in holding.
        source = holding > 0;
        break;
      case zvapi::DGM_RAID10:
        // The middle member of an odd count has no partner.
        source = !(n % 2 == 1 && i == n / 2) && holds_copy(n - 1 - i);
        break;
      case zvapi::DGM_RAID5:
      case zvapi::DGM_RAID6:
        // The first test keeps the unsigned subtraction from wrapping. RAID5 with three members
        // needs 3 - 1 = 2 valid copies.
        source = n > in.parity_count && holding >= n - in.parity_count;
        break;
      default:  // RAID0 and unknown modes keep no second copy
        source = false;
    }
    if (!source) out.push_back(i);
  }
  return out;
}

}  // namespace zolva
