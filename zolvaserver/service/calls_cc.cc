// The consistency-check calls: schedule, policy, excluded groups, description, manual tasks.

#include <grpcpp/grpcpp.h>
#include <spdlog/spdlog.h>

#include <set>
#include <string>

#include "zolvaserver/raid/cc_manager.h"
#include "zolvaserver/raid/drive_group.h"
#include "zolvaserver/service/zolva_service.h"

namespace zolva {

namespace {

// Carries the consistency-check settings and commands between the protobuf messages and the
// CCManager held by the array. Each handler builds a CallFrame first and returns its refusal if
// not admitted, so the manager is used only after the gate's checks and under the array lock. The
// three setters keep the old values, change the manager, then let save_or_undo store the change or
// put the old values back; start and stop act first and end in kick_or_report. Group ids pass
// through id_set, which drops duplicates and the order of the request.
std::set<int32_t> id_set(const google::protobuf::RepeatedField<uint32_t>& ids) {
  std::set<int32_t> out;
  for (uint32_t id : ids) out.insert(static_cast<int32_t>(id));
  return out;
}

// The policy goes into the task and into the layout record the GPU reads: only the values of
// CCPolicy are taken.
grpc::Status check_policy(zvapi::CCPolicy policy) {
  // A proto3 enum field can carry a number the schema does not name, so the type alone does not
  // keep such values out.
  if (zvapi::CCPolicy_IsValid(policy)) return grpc::Status::OK;
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                      "Invalid policy: " + std::to_string(static_cast<int>(policy)));
}

}  // namespace

grpc::Status ZolvaService::CCSetScheduleMode(grpc::ServerContext* ctx,
                                             const zvapi::CCSetScheduleModeRequest* req,
                                             zvapi::Void*) {
  // __func__ is the method name in kCallGates, so renaming a handler means renaming its row as
  // well.
  CallFrame frame(*this, ctx, __func__);
  if (!frame.admitted()) return frame.refusal();
  CCManager& cc = *array.handles().cc_manager;
  if (!zvapi::CCScheduleMode_IsValid(req->mode())) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                        "Invalid schedule mode: " + std::to_string(static_cast<int>(req->mode())));
  }
  // Taken before the manager is changed, as save_or_undo needs the state from before the call.
  const ConfigBefore before = config_before();
  // Mode and base epoch are set by one call, so both are read here and both go back in the undo.
  const uint32_t old_mode = cc.schedule_mode();
  const int64_t old_base = cc.base_epoch();
  cc.set_schedule_mode(static_cast<uint32_t>(req->mode()), static_cast<int64_t>(req->base_epoch()));
  return save_or_undo(before,
                      "CCSetScheduleMode: ", [&] { cc.set_schedule_mode(old_mode, old_base); });
}

grpc::Status ZolvaService::CCSetPolicy(grpc::ServerContext* ctx,
                                       const zvapi::CCSetPolicyRequest* req, zvapi::Void*) {
  CallFrame frame(*this, ctx, __func__);
  if (!frame.admitted()) return frame.refusal();
  CCManager& cc = *array.handles().cc_manager;
  // Checked before anything is changed, so a refused policy leaves nothing to undo.
  if (grpc::Status s = check_policy(req->policy()); !s.ok()) return s;
  const ConfigBefore before = config_before();
  const uint32_t old_policy = cc.policy();
  cc.set_policy(static_cast<uint32_t>(req->policy()));
  return save_or_undo(before, "CCSetPolicy: ", [&] { cc.set_policy(old_policy); });
}

grpc::Status ZolvaService::CCSetExcludedDGs(grpc::ServerContext* ctx,
                                            const zvapi::CCSetExcludedDGsRequest* req,
                                            zvapi::Void*) {
  CallFrame frame(*this, ctx, __func__);
  if (!frame.admitted()) return frame.refusal();
  CCManager& cc = *array.handles().cc_manager;
  const ConfigBefore before = config_before();
  // A copy of its own, because the setter below replaces the set and the undo needs the former
  // one.
  const std::set<int32_t> old_excluded = cc.excluded_dgs();
  // The request gives the whole list, not additions to it: an empty request ends all exclusions.
  cc.set_excluded_dgs(id_set(req->dg_ids()));
  return save_or_undo(before, "CCSetExcludedDGs: ", [&] { cc.set_excluded_dgs(old_excluded); });
}

grpc::Status ZolvaService::CCDescribe(grpc::ServerContext* ctx, const zvapi::Void*,
                                      zvapi::CCDescribeReply* reply) {
  CallFrame frame(*this, ctx, __func__);
  if (!frame.admitted()) return frame.refusal();
  CCManager& cc = *array.handles().cc_manager;
  reply->set_schedule_mode(static_cast<zvapi::CCScheduleMode>(cc.schedule_mode()));
  reply->set_schedule_base_epoch(cc.base_epoch());
  for (int32_t id : cc.excluded_dgs()) reply->add_excluded_dgs(static_cast<uint32_t>(id));
  reply->set_cc_policy(static_cast<zvapi::CCPolicy>(cc.policy()));
  reply->set_next_schedule_epoch(cc.next_schedule_time());
  // The task is copied into the reply, so the uuids filled in below do not reach the manager's own
  // task.
  zvapi::CCTask* task = reply->mutable_cur_task();
  *task = cc.task();
  // A sub-task names the group it checked; one stored by an older version, which kept no
  // uuid, is given the uuid of the group that now has its id.
  for (zvapi::CCSubTask& sub : *task->mutable_sub_tasks()) {
    // A recorded uuid is kept even if another group now has the id; 0 means none was recorded.
    if (sub.dg_uuid() != 0) continue;
    auto it = array.dg_view().find(static_cast<int32_t>(sub.dg_id()));
    // When no group has the id any more, the uuid stays 0 in the reply.
    if (it != array.dg_view().end() && it->second) sub.set_dg_uuid(it->second->uuid);
  }
  return grpc::Status::OK;
}

grpc::Status ZolvaService::CCStartManualTask(grpc::ServerContext* ctx,
                                             const zvapi::CCStartManualTaskRequest* req,
                                             zvapi::Void*) {
  CallFrame frame(*this, ctx, __func__);
  if (!frame.admitted()) return frame.refusal();
  CCManager& cc = *array.handles().cc_manager;
  if (grpc::Status s = check_policy(req->policy()); !s.ok()) return s;
  // Made here and not by the gate, so that an invalid policy is reported as such even when the GPU
  // is not usable.
  if (grpc::Status s = check_gpu_usable(); !s.ok()) return s;
  const ErrnoResult rc = cc.schedule_task(id_set(req->dg_ids()),
                                          static_cast<uint32_t>(req->policy()), array.dg_view());
  // Nothing was started in this case or the next, so both return before kick_or_report. One text
  // serves the log and the status, which keeps them the same.
  if (rc == -16) {
    static constexpr char kText[] = "Failed to start manual CC: Another CC task is running.";
    spdlog::error(kText);
    return grpc::Status(grpc::StatusCode::ALREADY_EXISTS, kText);
  }
  if (rc == -2) {
    static constexpr char kText[] = "Failed to start manual CC: No suitable DGs for CC.";
    spdlog::error(kText);
    return grpc::Status(grpc::StatusCode::NOT_FOUND, kText);
  }
  // The task has started (its start is recorded): it runs whether or not it is stored.
  return kick_or_report("CCStartManualTask: ", "The manual consistency check is started",
                        "its start", "Manual CC started");
}

// Unlike the start, this call has its GPU check in the gate, so with an unusable GPU the caller
// gets that status even when no task is running.
grpc::Status ZolvaService::CCStopCurrentTask(grpc::ServerContext* ctx, const zvapi::Void*,
                                             zvapi::Void*) {
  CallFrame frame(*this, ctx, __func__);
  if (!frame.admitted()) return frame.refusal();
  CCManager& cc = *array.handles().cc_manager;
  // Every negative result is answered as no running task.
  if (cc.stop_task() < 0) {
    static constexpr char kText[] = "Failed to stop current CC: No running CC task.";
    spdlog::error(kText);
    return grpc::Status(grpc::StatusCode::NOT_FOUND, kText);
  }
  // No ConfigBefore is taken here, so unlike the setters this call has nothing with which to roll
  // the stop back.
  return kick_or_report("CCStopCurrentTask: ", "The consistency check is stopped", "its stop",
                        "Current CC stopped");
}

}  // namespace zolva
