// A drive's state, derived from its flags, and its mirror in the IPC page: the derivation,
// group binding, markers, rebuild bookkeeping, the drive's queue-pair table entries and the
// unlock of a self-encrypting drive.
#include <spdlog/spdlog.h>

#include <cstring>

#include "zolvaapiv2.pb.h"
#include "zolvaserver/base/enum_text.h"
#include "zolvaserver/events/state_event_codes.h"
#include "zolvaserver/events/zolva_event_db.h"
#include "zolvaserver/gpu/dma_space.h"
#include "zolvaserver/gpu/ipc_page.h"
#include "zolvaserver/notify/resource_update_notifier.h"
#include "zolvaserver/platform/error_domain.h"
#include "zolvaserver/raid/physical_drive.h"
#include "zolvaserver/sed/opal_port.h"
#include "zolvaserver/sed/sed.h"

namespace zolva {

// The tests run in order of precedence and the first match wins, so moving one changes the meaning
// of combined flags. USED with ERROR and DEGRADED gives FAILED because the error test precedes the
// degraded one, and adding DISABLED turns the same drive OFFLINE. DEGRADED counts only together
// with USED: on a drive outside a group the bit is ignored.
uint32_t pd_state_of_flags(uint32_t flags) {
  const bool used = flags & zvapi::PDF_USED;
  if (flags & zvapi::PDF_DISABLED) return zvapi::PDS_OFFLINE;
  if (used && (flags & zvapi::PDF_ERROR)) return zvapi::PDS_FAILED;
  if (used && (flags & zvapi::PDF_DEGRADED)) return zvapi::PDS_REBUILD;
  if (used) return zvapi::PDS_ONLINE;
  if (flags & zvapi::PDF_ERROR) return zvapi::PDS_UNCONFIGURED_BAD;
  if (flags & zvapi::PDF_HOTSPARE) return zvapi::PDS_HOTSPARE;
  return zvapi::PDS_UNCONFIGURED_GOOD;
}

namespace {

// The instance indexes fixed arrays in the page, so a value outside 0 to kInstances - 1 would
// write over other data. Callers treat a false answer as "nothing to mirror" and carry on.
bool has_ipc_slot(const ZolvaPhysicalDrive& pd) {
  return pd.instance >= 0 && pd.instance < static_cast<int32_t>(ipc::kInstances) && pd.ipc_page &&
         pd.ipc_page->valid();
}

void notify_pd(const ZolvaPhysicalDrive& pd) {
  if (pd.notifier) pd.notifier->Notify({zvapiv2::ZOLVA_PD});
}

}  // namespace

// MISSING is sticky: in normal mode a missing drive keeps that state whatever its flags say, and
// only the revive mode lets the flags decide again.
int ZolvaPhysicalDrive::update_pd_state(int mode) {
  const uint32_t old_state = state;
  if (mode == kPdModeMissing) state = zvapi::PDS_MISSING;
  // UNKNOWN is only a stepping stone that gets a missing drive past the next test. The old state
  // was saved before it, so the change is still measured from MISSING.
  if (mode == kPdModeRevive) state = zvapi::PDS_UNKNOWN;
  if (state != zvapi::PDS_MISSING) state = pd_state_of_flags(flags);

  // Done before the comparison with the old state, so a call that changes nothing still refreshes
  // the slot. States take 4 bytes and positions 8: instance 5 has its state 20 bytes into one
  // array and its position 40 bytes into the other.
  if (has_ipc_slot(*this)) {
    ipc_page->store<uint32_t>(ipc::kPdState + 4 * static_cast<size_t>(instance), state);
    ipc_page->store<uint64_t>(ipc::kPdRebuildPos + 8 * static_cast<size_t>(instance), rebuild_pos);
  }

  int result = kPdStateUnchanged;
  if (state != old_state) {
    const bool was_active = pd_state_is_active(static_cast<int32_t>(old_state));
    const bool is_active = pd_state_is_active(static_cast<int32_t>(state));
    // A change is graded by activity: online to rebuild stays active and gives kPdStateChanged,
    // while online to failed gives kPdStateStoppedActive.
    result = was_active == is_active ? kPdStateChanged
             : is_active             ? kPdStateBecameActive
                                     : kPdStateStoppedActive;
    update_led();
    // A state without a catalogue code (-1: unknown, hot spare) records nothing: the change
    // has no event, and asking the store for one would only log a missing event type.
    const int64_t code = pd_state_to_event_code(static_cast<int32_t>(state));
    const bool failure = state == zvapi::PDS_FAILED || state == zvapi::PDS_OFFLINE ||
                         state == zvapi::PDS_UNCONFIGURED_BAD;
    // Holds only for the first derivation after construction, while the old state is still
    // UNKNOWN. A drive revived from MISSING fails this test, so its failure is recorded.
    const bool known_before =
        old_state == zvapi::PDS_UNKNOWN && failure && state == pd_state_of_flags(stored_flags);
    if (known_before) {
      spdlog::info("PD{} is {} as when the service last ran", pd_id,
                   pd_state_to_string(static_cast<int32_t>(state)));
    } else if (code < 0) {
      spdlog::debug("PD{}: {} to {} has no event", pd_id,
                    pd_state_to_string(static_cast<int32_t>(old_state)),
                    pd_state_to_string(static_cast<int32_t>(state)));
    } else if (events) {
      events->add_event(static_cast<uint64_t>(code),
                        {{"pd_id", std::to_string(pd_id)},
                         {"st_old", pd_state_to_string(static_cast<int32_t>(old_state))}});
    }
  }
  if (state == zvapi::PDS_REBUILD) spdlog::debug("PD{}: rebuild pos {}", pd_id, rebuild_pos);
  // Outside the change branch on purpose: the rebuild position may have moved although the state
  // did not.
  notify_pd(*this);
  return result;
}

// The state cannot change here, so only the position is mirrored, and the LED and event steps of
// update_pd_state are left out.
void ZolvaPhysicalDrive::set_rebuild_progress(uint64_t position) {
  if (state != zvapi::PDS_REBUILD) {
    spdlog::error("Update rebuild progress on PD state: {}", state_text());
    return;
  }
  rebuild_pos = position;
  if (has_ipc_slot(*this))
    ipc_page->store<uint64_t>(ipc::kPdRebuildPos + 8 * static_cast<size_t>(instance), position);
  notify_pd(*this);
}

void ZolvaPhysicalDrive::finish_rebuild() {
  // The finished position is stored in the page before the state is recomputed. update_pd_state
  // writes the state first and the position second, so without this store the page would briefly
  // show the new state beside the old position.
  rebuild_pos = ~0ull;
  if (has_ipc_slot(*this))
    ipc_page->store<uint64_t>(ipc::kPdRebuildPos + 8 * static_cast<size_t>(instance), ~0ull);
  flags &= ~static_cast<uint32_t>(zvapi::PDF_DEGRADED);
  update_pd_state(kPdModeNormal);
}

// With rebuild false, a DEGRADED bit that is already set stays, and the drive then derives to
// REBUILD with its present position.
void ZolvaPhysicalDrive::bind_dg(int32_t dg, bool rebuild) {
  flags |= zvapi::PDF_USED;
  dg_id = dg;
  if (rebuild) {
    rebuild_pos = 0;
    flags |= zvapi::PDF_DEGRADED;
  }
  update_pd_state(kPdModeNormal);
}

void ZolvaPhysicalDrive::unbind_dg() {
  // ERROR, DISABLED and HOTSPARE survive, so a failed member leaves its group as unconfigured bad,
  // not as good.
  flags &= ~static_cast<uint32_t>(zvapi::PDF_USED | zvapi::PDF_DEGRADED);
  dg_id = -1;
  rebuild_pos = 0;
  update_pd_state(kPdModeNormal);
}

// Only prepares the flags. State, page and LED stay as they are until the next update_pd_state,
// when a used drive with no error or disable comes up as REBUILD from position 0.
void ZolvaPhysicalDrive::mark_degraded_if_inactive() {
  if (state == zvapi::PDS_ONLINE || state == zvapi::PDS_REBUILD) return;
  flags |= zvapi::PDF_DEGRADED;
  rebuild_pos = 0;
}

// Success returns a kPdState* value, which is 0 or more, and refusals are negative. A marker whose
// flag is already as requested is refused before anything is modified.
int ZolvaPhysicalDrive::set_marker(int32_t marker) {
  switch (marker) {
    case zvapi::PDM_OFFLINE:
      if (flags & zvapi::PDF_DISABLED) return -kEperm;
      flags |= zvapi::PDF_DISABLED;
      rebuild_pos = 0;
      return update_pd_state(kPdModeNormal);
    case zvapi::PDM_ONLINE:
      if (!(flags & zvapi::PDF_DISABLED)) return -kEperm;
      // The remaining flags decide what comes back: USED alone gives ONLINE, USED with DEGRADED
      // gives REBUILD.
      flags &= ~static_cast<uint32_t>(zvapi::PDF_DISABLED);
      return update_pd_state(kPdModeNormal);
    case zvapi::PDM_BAD:
      if (flags & zvapi::PDF_ERROR) return -kEperm;
      flags |= zvapi::PDF_ERROR;
      // `state` still holds the value from before the marker. The extra bit makes a later PDM_GOOD
      // bring the member back through a rebuild instead of straight to ONLINE.
      if (state == zvapi::PDS_ONLINE) flags |= zvapi::PDF_DEGRADED;
      rebuild_pos = 0;
      return update_pd_state(kPdModeNormal);
    case zvapi::PDM_GOOD:
      if (!(flags & zvapi::PDF_ERROR)) return -kEperm;
      flags &= ~static_cast<uint32_t>(zvapi::PDF_ERROR);
      return update_pd_state(kPdModeNormal);
    default:
      return -kEnoent;
  }
}

void ZolvaPhysicalDrive::reset_qps(std::set<unsigned>& changed) {
  if (state == zvapi::PDS_MISSING) {
    spdlog::debug("Cannot reset_qps missing PD");
    return;
  }
  // The table has 65 entries per instance and 32 instances: anything beyond them would
  // overwrite another drive's queues.
  if (!dma || !qp_table || instance < 0 || instance >= static_cast<int32_t>(ipc::kInstances)) {
    spdlog::error("PD{}: no queue-pair entries for instance {}", pd_id, instance);
    return;
  }
  // Capped so that the loop stays inside this instance's 65 entries: nrq 200 still fills 65.
  const uint32_t queues = nrq < qp::kPdQueueSlots ? nrq : qp::kPdQueueSlots;
  const auto inst = static_cast<unsigned>(instance);
  // Queue ids start at 1, while entries count from instance x 65. For instance 2, queue 1 is entry
  // 130 and queue 65 is entry 194.
  for (uint32_t q = 1; q <= queues; ++q) {
    const DmaRecord sq = dma->pd_sq_area(inst, q, dblfwd_forced);
    const DmaRecord cq = dma->pd_cq_area(inst, q, dblfwd_forced);
    const DoorbellMapping page = get_doorbell_addrs();
    const uint32_t stride = get_db_stride();
    const unsigned entry = qp::pd_entry(inst, q);
    init_nvme_qp(*qp_table, entry, static_cast<uint16_t>(q), stride, page, sq, cq, 1);
    // Entries are added and the set is never emptied here, so one set can gather several drives.
    changed.insert(entry);
    const unsigned char* e = qp_table->data() + size_t{entry} * qp::kEntryBytes;
    // Copies the bytes out because the table is a plain byte array, which promises no 8-byte
    // alignment.
    auto word = [e](size_t off) {
      uint64_t v;
      std::memcpy(&v, e + off, sizeof v);
      return v;
    };
    spdlog::debug(
        "pd_qp_id={}, qid={}, sq_db_h={}, sq_db_d={}, cq_db_h={}, cq_db_d={} cq_addr_p={:x}",
        instance, q, word(qp::kSqDbHost), word(qp::kSqDbDevice), word(qp::kCqDbHost),
        word(qp::kCqDbDevice), cq.physical);
  }
}

int ZolvaPhysicalDrive::sed_unlock_if_locked() {
  // Cleared first, so the text afterwards describes this attempt alone.
  sed_failure.clear();
  if (sed_key.empty()) return 0;
  // Without a driver object there is no drive to ask; the unlock is tried again when the
  // device arrives.
  if (instance < 0) {
    spdlog::debug("PD{}: no driver instance, SED unlock skipped", pd_id);
    return 0;
  }
  bool locked = false;
  int rc = sed_query_locked(make_opal_port(kernel), static_cast<uint32_t>(instance), locked);
  if (rc < 0) {
    sed_failure = "the locking query failed";
    return rc;
  }
  // An unlocked drive is never sent the key.
  if (!locked) return 0;
  spdlog::debug("instance {} is locked", instance);
  const SedUnlockOutcome unlocked =
      sed_unlock_outcome(make_opal_port(kernel), static_cast<uint32_t>(instance), sed_key);
  if (unlocked.result < 0) {
    sed_failure = unlocked.failure;
    return unlocked.result;
  }
  spdlog::debug("Unlock ({})-({}) successfully", instance, "");
  return 0;
}

std::string ZolvaPhysicalDrive::sed_try_key(const std::string& key) {
  // Stored before any early return, so the key is kept even when nothing can be tried.
  sed_key = key;
  if (instance < 0 || key.empty()) return {};
  if (sed_supported() != 1) return {};
  const SedUnlockOutcome tried = sed_unlock_outcome(
      make_opal_port(kernel), static_cast<uint32_t>(instance), key, /*prove_key=*/true);
  // Drops the reason left by an earlier failed unlock. A failed try leaves that text alone and
  // reports through the return value only.
  if (tried.result == 0) sed_failure.clear();
  return tried.failure;
}

int ZolvaPhysicalDrive::sed_locked() {
  if (instance < 0) return -kEnoent;
  bool locked = false;
  const int rc = sed_query_locked(make_opal_port(kernel), static_cast<uint32_t>(instance), locked);
  // Errors stay negative, so a failed query cannot be mistaken for "not locked".
  if (rc < 0) return rc;
  return locked ? 1 : 0;
}

int ZolvaPhysicalDrive::sed_supported() {
  if (instance < 0) return -kEnoent;
  return sed_query_supported(make_opal_port(kernel), static_cast<uint32_t>(instance));
}

}  // namespace zolva
