// The virtual-drive calls that change virtual drives: create, delete and edit (stripe cache).

#include <grpcpp/grpcpp.h>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "zolvaserver/base/enum_text.h"
#include "zolvaserver/events/state_event_codes.h"
#include "zolvaserver/events/zolva_event_db.h"
#include "zolvaserver/platform/disk_enum.h"
#include "zolvaserver/raid/drive_group.h"
#include "zolvaserver/raid/physical_drive.h"
#include "zolvaserver/raid/virtual_drive.h"
#include "zolvaserver/raid/zolva_config.h"
#include "zolvaserver/service/service_calls.h"
#include "zolvaserver/service/zolva_service.h"

namespace zolva {

namespace {

// Handles requests that create virtual drives, delete them, and attach or detach a stripe cache.
// Each handler first passes a CallFrame admission check, then looks up its drive group in the
// shared array, changes the array in memory and saves the configuration. Creating a drive and
// attaching a cache take a snapshot before the change and hand the save an undo step, whereas
// deleting and detaching save without one. Refusals from the array layer are turned into gRPC
// statuses, and the file-local helpers keep the log line and the reply text the same.
constexpr uint64_t kMinCacheBytes = 1ull << 30;

// A null database drops the event silently, so callers can pass the handle without checking it.
// Both ids are stored as decimal text.
void record_vd_event(ZolvaEventDB* db, uint64_t code, uint32_t dg_id, uint32_t vd_id) {
  if (db != nullptr) {
    db->add_event(code, {{"dg_id", std::to_string(dg_id)}, {"vd_id", std::to_string(vd_id)}});
  }
}

std::string vd_name(uint32_t dg_id, uint32_t vd_id) {
  return "DG" + std::to_string(dg_id) + "/VD" + std::to_string(vd_id);
}

grpc::Status create_vd_refusal(const Refusal& refusal) {
  spdlog::error("CreateVD: {}", refusal.text);
  return to_status(refusal);
}

}  // namespace

// The steps are size check, snapshot, in-memory creation, save, then reply and event. Every early
// return before the save leaves the reply's id and uuid unset.
grpc::Status ZolvaService::VirtualDriveCreate(grpc::ServerContext* ctx,
                                              const zvapi::VirtualDriveCreateRequest* req,
                                              zvapi::VirtualDriveCreateReply* reply) {
  CallFrame frame(*this, ctx, __func__);
  if (!frame.admitted()) return frame.refusal();
  ZolvaDriveGroup* group = array.group(req->dg_id());
  if (group == nullptr) {
    return create_vd_refusal(
        {ArrayCode::kNotFound, "DG" + std::to_string(req->dg_id()) + " not found"});
  }
  ZolvaDriveGroup& dg = *group;
  uint64_t blocks = 0;
  // Turns the requested size, or the all_size flag, into a block count written to `blocks`; the
  // count may be used only when the refusal is ok.
  if (Refusal r = RaidArray::vd_blocks(dg, req->all_size(), req->size(), blocks); !r.ok()) {
    return create_vd_refusal(r);
  }
  // Must be taken before create_vd changes the array, because save_or_undo needs the state from
  // before the change.
  const ConfigBefore before = config_before();
  const RaidArray::NewVd made = array.create_vd(dg, blocks, req->force_clean());
  // A record that cannot be made is answered without a text (and without a log line).
  if (!made.refusal.ok() && made.refusal.text.empty()) return to_status(made.refusal);
  if (!made.refusal.ok()) return create_vd_refusal(made.refusal);
  const uint32_t vd_id = static_cast<uint32_t>(made.entry.vd_id());
  if (grpc::Status st = save_or_undo(before, "CreateVD: ",
                                     [&] {
                                       array.mutex().assert_held();  // run by save_or_undo
                                       // Removes the new VD from memory again, so that the array
                                       // does not keep a drive whose save failed.
                                       array.take_back_vd(dg, vd_id);
                                     });
      !st.ok()) {
    return st;
  }
  // Filled in only after the save succeeded, so a caller never receives the id of a VD that was
  // taken back.
  reply->set_vd_id(made.entry.vd_id());
  reply->set_vd_uuid(made.entry.uuid());
  record_vd_event(array.handles().events.get(), kEventVdCreated, static_cast<uint32_t>(dg.id),
                  vd_id);
  return grpc::Status::OK;
}

// Handles the ids one by one. An id that is refused is listed in failed_vds and the loop goes on,
// so an OK status can still carry failures and callers must read that list. An empty id list
// changes nothing and returns OK.
grpc::Status ZolvaService::VirtualDriveDelete(grpc::ServerContext* ctx,
                                              const zvapi::VirtualDriveDeleteRequest* req,
                                              zvapi::VirtualDriveDeleteReply* reply) {
  CallFrame frame(*this, ctx, __func__);
  if (!frame.admitted()) return frame.refusal();
  const uint32_t dg_id = req->dg_id();
  ZolvaDriveGroup* dg = array.group(dg_id);
  // A group start-up left out keeps its VDs in its stored entry only: they go from there.
  const bool left_out = dg == nullptr && array.is_left_out_group(dg_id);
  if (dg == nullptr && !left_out) {
    const std::string text = "DG" + std::to_string(dg_id) + " not found";
    spdlog::warn("DeleteVD: {}", text);
    return grpc::Status(grpc::StatusCode::NOT_FOUND, text);
  }
  for (uint32_t vd_id : req->vd_ids()) {
    // When left_out is true `dg` is null, so this choice also keeps the null pointer from being
    // dereferenced. The force flag reaches only the delete_vd branch.
    const Refusal r = left_out ? array.delete_left_out_vd(static_cast<int32_t>(dg_id), vd_id)
                               : array.delete_vd(*dg, vd_id, req->force());
    if (!r.ok()) {
      spdlog::warn("DeleteVD: {}", r.text);
      zvapi::FailedIDStatus* failed = reply->add_failed_vds();
      failed->set_id(vd_id);
      failed->set_code(static_cast<uint32_t>(r.code));
      failed->set_error_message(r.text);
      continue;
    }
    record_vd_event(array.handles().events.get(), kEventVdDeleted, dg_id, vd_id);
    // Saves after each deletion rather than once at the end. If a save fails the call stops here:
    // the remaining ids are not tried, while earlier deletions stay in place. The event for this
    // VD has already been recorded by then.
    if (grpc::Status st =
            save_or_report("DeleteVD: ", vd_name(dg_id, vd_id) + " is deleted", "the deletion");
        !st.ok()) {
      return st;
    }
  }
  return grpc::Status::OK;
}

namespace {

// The prefix goes to the log line only; the client gets the bare text.
grpc::Status refuse_edit(grpc::StatusCode code, const std::string& text,
                         const char* prefix = "EditVD: ") {
  spdlog::error("{}{}", prefix, text);
  return grpc::Status(code, text);
}

// Whether `vd` may take the VD at `value` as its stripe cache: OK with the cache VD and its
// group, or the refusal, in the order the checks are answered.
grpc::Status check_cache_candidate(const RaidArray& array, ZolvaVirtualDrive* vd,
                                   const std::string& self_name, const std::string& value,
                                   ZolvaVirtualDrive*& match, ZolvaDriveGroup*& match_dg)
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(array.mutex()) {
  if (!dg_state_is_up(vd_state(*vd))) {
    return refuse_edit(grpc::StatusCode::FAILED_PRECONDITION,
                       self_name + " not in active state: " + dg_state_to_string(vd_state(*vd)));
  }
  // A VD holds at most one cache, so the existing one has to be removed with the value "none"
  // before another can be set.
  if (vd->cache_vd != nullptr) {
    return refuse_edit(grpc::StatusCode::FAILED_PRECONDITION,
                       self_name + " has configured stripe-cache already");
  }
  if (vd->exported != 0) {
    return refuse_edit(grpc::StatusCode::FAILED_PRECONDITION,
                       self_name + " can not configure stripe-cache that is already exported.");
  }
  // Also fills match_dg, which the member check below dereferences; the null test on `match` in
  // between guards that use.
  match = array.vd_by_path(value, &match_dg);
  if (match != nullptr && match->exported != 0) {
    const std::string text = value + " can not configure stripe-cache that is already exported.";
    spdlog::warn("EditVD: {}", text);
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, text);
  }
  if (match == vd) {
    return refuse_edit(grpc::StatusCode::FAILED_PRECONDITION, "Cannot add self as the stripe cache",
                       "Edit VD: ");
  }
  if (match == nullptr) {
    return refuse_edit(grpc::StatusCode::FAILED_PRECONDITION,
                       "Failed to find the corresponding VD of " + value, "Edit VD: ");
  }
  // The link is kept on both sides: cache_vd points from a VD to its cache, and cached_vd points
  // back from the cache. A set back pointer means the candidate already serves another VD.
  if (match->cached_vd != nullptr) {
    return refuse_edit(grpc::StatusCode::FAILED_PRECONDITION,
                       value + " has already been set as the strip-cache for " +
                           vd_name(match->cached_vd->dg_id, match->cached_vd->vd_id));
  }
  if (!dg_state_is_up(vd_state(*match))) {
    return refuse_edit(grpc::StatusCode::FAILED_PRECONDITION,
                       vd_name(match->dg_id, match->vd_id) +
                           " is not in active state: " + dg_state_to_string(vd_state(*match)),
                       "Edit VD: ");
  }
  uint64_t bytes = 0;
  // Cleared first so that a failure that does not set errno is not reported with a stale error
  // from an earlier call.
  errno = 0;
  if (get_disk_total_size(value, bytes) != 0) {
    // Copied at once, because building the message below may change errno.
    const int err = errno;
    return refuse_edit(grpc::StatusCode::FAILED_PRECONDITION,
                       "Failed to open " + value + ": " + std::strerror(err));
  }
  // The limit is inclusive: 1073741824 bytes pass, 1073741823 are refused.
  if (bytes < kMinCacheBytes) {
    return refuse_edit(grpc::StatusCode::FAILED_PRECONDITION,
                       "sripe cache cannot be smaller than 1 GiB");
  }
  // A cache lives on the members of its own group: any rotating member rules it out.
  for (const auto& member : match_dg->members) {
    // Member slots can be empty, so each pointer is tested before the drive is asked for its type.
    if (member && member->is_hdd()) {
      return refuse_edit(grpc::StatusCode::FAILED_PRECONDITION, "sripe cache DG cannot have HDD");
    }
  }
  // The prefix is 8 characters long: "/dev/zvd0" passes, while "/dev/sda" is long enough but fails
  // the search.
  if (value.size() < 8 || value.find("/dev/zvd") == std::string::npos) {
    return refuse_edit(grpc::StatusCode::FAILED_PRECONDITION,
                       value + " is not a ZOLVA virtual drive");
  }
  return grpc::Status::OK;
}

}  // namespace

// Detaches the cache in memory, then saves. No undo is passed, so the message given to
// save_or_report states that the cache is already removed.
grpc::Status ZolvaService::vd_cache_off(ZolvaVirtualDrive* vd, const std::string& self_name,
                                        bool force) {
  ZolvaVirtualDrive* cache = vd->cache_vd;
  if (cache == nullptr) {
    return refuse_edit(grpc::StatusCode::NOT_FOUND, "No stripe cache configured");
  }
  if (Refusal r = array.remove_vd_cache(*vd, force); !r.ok()) {
    return refuse_edit(static_cast<grpc::StatusCode>(r.code), r.text);
  }
  return save_or_report("EditVD: ", "The stripe cache of " + self_name + " is removed",
                        "the removal");
}

// Runs all candidate checks before touching the array, so a refused candidate needs no undo. After
// that the link is made and saved, and it is taken back if the save fails.
grpc::Status ZolvaService::vd_cache_on(ZolvaDriveGroup& dg, ZolvaVirtualDrive* vd,
                                       const std::string& self_name, const std::string& value) {
  ZolvaVirtualDrive* match = nullptr;
  ZolvaDriveGroup* match_dg = nullptr;
  if (grpc::Status st = check_cache_candidate(array, vd, self_name, value, match, match_dg);
      !st.ok()) {
    return st;
  }
  const ZolvaService::ConfigBefore before = config_before();
  // A refusal here returns without running the undo step, which belongs to the save alone.
  if (Refusal r = array.add_vd_cache(dg, *vd, *match); !r.ok()) {
    return refuse_edit(static_cast<grpc::StatusCode>(r.code), r.text);
  }
  return save_or_undo(before, "EditVD: ", [&] {
    array.mutex().assert_held();  // run by save_or_undo, which holds it
    array.take_back_vd_cache(*vd);
  });
}

grpc::Status ZolvaService::VirtualDriveEdit(grpc::ServerContext* ctx,
                                            const zvapi::VirtualDriveEditRequest* req,
                                            zvapi::VirtualDriveEditReply*) {
  CallFrame frame(*this, ctx, __func__);
  if (!frame.admitted()) return frame.refusal();
  auto it = array.dgs().find(req->dg_id());
  // An entry can exist with an empty pointer; that is answered as not found too.
  if (it == array.dgs().end() || !it->second) {
    const std::string text = "DG" + std::to_string(req->dg_id()) + " not found";
    spdlog::warn("EditVD: {}", text);
    return grpc::Status(grpc::StatusCode::NOT_FOUND, text);
  }
  ZolvaDriveGroup& dg = *it->second;
  // A negative id is caught before the cast, which would otherwise turn -1 into 4294967295 and
  // look up that id.
  ZolvaVirtualDrive* vd =
      req->vd_id() < 0 ? nullptr : dg.find_vd(static_cast<uint32_t>(req->vd_id()));
  // Built from the signed request value instead of through vd_name, so a request for -1 in group 3
  // is reported as "DG3/VD-1".
  const std::string self_name =
      "DG" + std::to_string(req->dg_id()) + "/VD" + std::to_string(req->vd_id());
  if (vd == nullptr) {
    spdlog::warn("EditVD: {} not found", self_name);
    return grpc::Status(grpc::StatusCode::NOT_FOUND, self_name + " not found");
  }
  if (req->attr() != "stripecache") {
    const std::string text = "Unknown VD attribute " + req->attr();
    spdlog::error("Edit VD: {}", text);
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, text);
  }
  // "none" is the reserved value that detaches the cache; any other value is treated as the device
  // path of the VD to attach. The force flag matters only for detaching.
  if (req->value() == "none") return vd_cache_off(vd, self_name, req->force());
  return vd_cache_on(dg, vd, self_name, req->value());
}

}  // namespace zolva
