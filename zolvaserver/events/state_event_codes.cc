/*
 * Maps drive-group and physical-drive states to state-change event codes through two stateless
 * switches, with -1 for a state that has no code. The codes do not follow the order of the states,
 * so they cannot be computed by an offset: DGS_OFFLINE gives 20001, DGS_OPTIMAL 20005 and
 * DGS_DEGRADED 20002.
 */
#include "zolvaserver/events/state_event_codes.h"

#include "zolvaapi.pb.h"

namespace zolva {

int32_t dg_state_to_event_code(int32_t state) {
  switch (state) {
    case zvapi::DGS_OFFLINE:
      return 20001;
    case zvapi::DGS_OPTIMAL:
      return 20005;
    case zvapi::DGS_DEGRADED:
      return 20002;
    case zvapi::DGS_PARTIALLY_DEGRADED:
      return 20004;
    case zvapi::DGS_RECOVERY:
      return 20006;
    case zvapi::DGS_FAILED:
      return 20000;
    case zvapi::DGS_INIT:
      return 20007;
    case zvapi::DGS_RESYNC:
      return 20008;
    case zvapi::DGS_RESCUE:
      return 20003;
    default:
      return -1;
  }
}

int32_t pd_state_to_event_code(int32_t state) {
  switch (state) {
    case zvapi::PDS_ONLINE:
      return 10004;
    case zvapi::PDS_FAILED:
      return 10001;
    case zvapi::PDS_OFFLINE:
      return 10002;
    case zvapi::PDS_REBUILD:
      return 10005;
    case zvapi::PDS_MISSING:
      return 10003;
    case zvapi::PDS_UNCONFIGURED_GOOD:
      return 10006;
    case zvapi::PDS_UNCONFIGURED_BAD:
      return 10000;
    default:
      return -1;
  }
}

}  // namespace zolva
