// The event calls: the stored events, their purge, and the event catalogue.

#include <grpcpp/grpcpp.h>
#include <spdlog/spdlog.h>

#include <vector>

#include "zolvaserver/events/zolva_event_db.h"
#include "zolvaserver/service/zolva_service.h"

namespace zolva {

// Answers the event calls straight from the event store: one copies stored records into the reply,
// one purges them, one hands out the catalogue. Each call first passes a CallFrame, then borrows
// the store's raw pointer from the array's handles, which may be null. The frame stays in scope to
// the end of the call, so the array's lock is held while that pointer is used.
grpc::Status ZolvaService::EventList(grpc::ServerContext* ctx, const zvapi::EventListRequest* req,
                                     zvapi::EventListReply* reply) {
  CallFrame frame(*this, ctx, __func__);
  if (!frame.admitted()) return frame.refusal();
  ZolvaEventDB* events = array.handles().events.get();
  static constexpr char kFailed[] = "Failed to retrieve events from Event DB";
  std::vector<EventRecord> records;
  // The null test must come first, as it keeps the call off a missing store. Records land in a
  // local vector, so a failed read leaves the reply without events.
  if (!events || events->list_events(req->starttime(), req->endtime(),
                                     static_cast<int32_t>(req->severity()), records) != 0) {
    spdlog::error(kFailed);
    return grpc::Status(grpc::StatusCode::INTERNAL, kFailed);
  }
  for (const EventRecord& record : records) {
    zvapi::EventInfo* info = reply->add_event_list();
    info->set_id(record.id);
    info->set_epoch(record.epoch);
    info->set_severity(static_cast<zvapi::EventSeverity>(record.severity));
    info->set_message_version(record.message_version);
    info->set_event_type(static_cast<uint64_t>(record.event_type));
    for (const auto& [key, value] : record.event_keys) (*info->mutable_event_keys())[key] = value;
  }
  return grpc::Status::OK;
}

grpc::Status ZolvaService::EventDelete(grpc::ServerContext* ctx,
                                       const zvapi::EventDeleteRequest* req, zvapi::Void*) {
  CallFrame frame(*this, ctx, __func__);
  if (!frame.admitted()) return frame.refusal();
  ZolvaEventDB* events = array.handles().events.get();
  static constexpr char kFailed[] = "Failed to purge events from Event DB";
  // Only a negative result is a failure here, unlike the listing, where any nonzero is: a result
  // of 3 still answers OK, and the number is dropped because the reply is Void.
  if (!events || events->purge_events(req->epoch(), req->entries()) < 0) {
    spdlog::error(kFailed);
    return grpc::Status(grpc::StatusCode::INTERNAL, kFailed);
  }
  return grpc::Status::OK;
}

grpc::Status ZolvaService::EventJson(grpc::ServerContext* ctx, const zvapi::EventJsonRequest*,
                                     zvapi::EventJsonReply* reply) {
  CallFrame frame(*this, ctx, __func__);
  if (!frame.admitted()) return frame.refusal();
  ZolvaEventDB* events = array.handles().events.get();
  // Without an event store (a start that waits for a reboot, or a store that could not be
  // opened) there is no catalogue to give; an empty map would read as "no events are known".
  if (!events) {
    // The readiness check's own status is preferred; the general one below covers a service that
    // is ready yet has no store.
    if (grpc::Status s = check_ready(); !s.ok()) return s;
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, kNotActivatedText);
  }
  for (const auto& [key, entity] : events->event_json())
    (*reply->mutable_eventjson_map())[key] = entity;
  return grpc::Status::OK;
}

}  // namespace zolva
