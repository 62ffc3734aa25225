/*
 * Compiles a full set of event definitions into the program as one JSON text, so that message
 * texts exist even when no file on disk supplies them. The literal is assembled at compile time,
 * its length is checked there too, and the accessor wraps it once in a string that callers share
 * by reference. Nothing here parses the text: load_event_catalogue hands it to the same
 * parse_event_catalogue that reads a localisation file, so it must obey the same format rules. The
 * ${...} placeholders are plain characters at this stage and pass through parsing untouched. Codes
 * are grouped by subject: 10000 upwards for physical drives, 20000 for drive groups, 30000 for
 * virtual drives and 40001 for controllers, with 0 for the legacy entry.
 */
#include "zolvaserver/events/builtin_event_catalogue.h"

namespace zolva {

namespace {

// One compact JSON text (no blanks between tokens): 74 entries, each with the single
// message version "0". Split one entry per source line; the pieces are concatenated.
constexpr char kBuiltinCatalogue[] = R"zc({)zc"
                                     R"zc("qv.raid.legacy":{"code":0,"severity":"info","messages":{"0":""}},)zc"
                                     R"zc("qv.raid.pd.state_unconfigured_bad":{"code":10000,"severity":"warning","messages":{"0":"Physical Drive ${pd_id} state has transitioned from ${st_old} to unconfigure bad."}},)zc"
                                     R"zc("qv.raid.pd.state_failed":{"code":10001,"severity":"critical","messages":{"0":"Physical Drive ${pd_id} state has transitioned from ${st_old} to failed."}},)zc"
                                     R"zc("qv.raid.pd.state_offline":{"code":10002,"severity":"warning","messages":{"0":"Physical Drive ${pd_id} state has transitioned from ${st_old} to offline."}},)zc"
                                     R"zc("qv.raid.pd.state_missing":{"code":10003,"severity":"critical","messages":{"0":"Physical Drive ${pd_id} state has transitioned from ${st_old} to missing."}},)zc"
                                     R"zc("qv.raid.pd.state_online":{"code":10004,"severity":"info","messages":{"0":"Physical Drive ${pd_id} state has transitioned from ${st_old} to online."}},)zc"
                                     R"zc("qv.raid.pd.state_rebuild":{"code":10005,"severity":"info","messages":{"0":"Physical Drive ${pd_id} state has transitioned from ${st_old} to rebuild."}},)zc"
                                     R"zc("qv.raid.pd.state_unconfigured_good":{"code":10006,"severity":"info","messages":{"0":"Physical Drive ${pd_id} state has transitioned from ${st_old} to unconfigured good."}},)zc"
                                     R"zc("qv.raid.pd.created":{"code":10007,"severity":"info","messages":{"0":"Physical Drive ${pd_id} has been successfully created."}},)zc"
                                     R"zc("qv.raid.pd.deleted":{"code":10008,"severity":"info","messages":{"0":"Physical Drive ${pd_id} has been deleted."}},)zc"
                                     R"zc("qv.raid.pd.hot_plugged":{"code":10009,"severity":"info","messages":{"0":"Physical Drive ${pd_id} has been hot-plugged."}},)zc"
                                     R"zc("qv.raid.pd.hot_removed":{"code":10010,"severity":"warning","messages":{"0":"Physical Drive ${pd_id} has been hot-removed."}},)zc"
                                     R"zc("qv.raid.pd.smart_temperature_warning":{"code":10011,"severity":"warning","messages":{"0":"The temperature of Physical Drive ${pd_id} is currently ${curr_temp} degrees, which exceeds the warning threshold of ${threshold_temp} degrees. Critical Warning error code: ${error_code}."}},)zc"
                                     R"zc("qv.raid.pd.smart_temperature_critical":{"code":10012,"severity":"critical","messages":{"0":"The temperature of Physical Drive ${pd_id} is currently ${curr_temp} degrees, which exceeds the critical threshold of ${threshold_temp} degrees. Critical Warning error code: ${error_code}."}},)zc"
                                     R"zc("qv.raid.pd.smart_falls_below_spare_threshold":{"code":10013,"severity":"critical","messages":{"0":"The available spare capacity ${avail_spare}% of Physical Drive ${pd_id} has fallen below the threshold ${spare_thresh}%. Critical Warning error code: ${error_code}."},"once_event":true},)zc"
                                     R"zc("qv.raid.pd.smart_degraded":{"code":10014,"severity":"critical","messages":{"0":"The NVM subsystem reliability of Physical Drive ${pd_id} has been degraded due to significant media related errors or any internal error that degrades NVM subsystem reliability. Critical Warning error code: ${error_code}."},"once_event":true},)zc"
                                     R"zc("qv.raid.pd.smart_read_only":{"code":10015,"severity":"critical","messages":{"0":"All of the media of Physical Drive ${pd_id} has been placed in read only mode. Critical Warning error code: ${error_code}."},"once_event":true},)zc"
                                     R"zc("qv.raid.pd.smart_backup_device_failed":{"code":10016,"severity":"critical","messages":{"0":"The volatile memory backup device of Physical Drive ${pd_id} has failed. Critical Warning error code: ${error_code}."},"once_event":true},)zc"
                                     R"zc("qv.raid.pd.smart_persistent_memory_region_read_only":{"code":10017,"severity":"critical","messages":{"0":"The Persistent Memory Region of Physical Drive ${pd_id} has become read-only or unreliable. Critical Warning error code: ${error_code}."},"once_event":true},)zc"
                                     R"zc("qv.raid.pd.smart_wearout_warning":{"code":10018,"severity":"warning","messages":{"0":"Physical Drive ${pd_id} is currently experiencing a wearout level of ${wearout}, surpassing the warning threshold of ${threshold_wearout}."},"once_event":true},)zc"
                                     R"zc("qv.raid.pd.smart_wearout_critical":{"code":10019,"severity":"critical","messages":{"0":"Physical Drive ${pd_id} is currently experiencing a wearout level of ${wearout}, surpassing the critical threshold of ${threshold_wearout}."},"once_event":true},)zc"
                                     R"zc("qv.raid.dg.state_failed":{"code":20000,"severity":"fatal","messages":{"0":"Drive Group ${dg_id} state has transitioned from ${st_old} to failed."}},)zc"
                                     R"zc("qv.raid.dg.state_offline":{"code":20001,"severity":"critical","messages":{"0":"Drive Group ${dg_id} state has transitioned from ${st_old} to offline."}},)zc"
                                     R"zc("qv.raid.dg.state_degraded":{"code":20002,"severity":"critical","messages":{"0":"Drive Group ${dg_id} state has transitioned from ${st_old} to degraded."}},)zc"
                                     R"zc("qv.raid.dg.state_rescue":{"code":20003,"severity":"warning","messages":{"0":"Drive Group ${dg_id} state has transitioned from ${st_old} to rescue."}},)zc"
                                     R"zc("qv.raid.dg.state_partially_degraded":{"code":20004,"severity":"warning","messages":{"0":"Drive Group ${dg_id} state has transitioned from ${st_old} to partially degraded."}},)zc"
                                     R"zc("qv.raid.dg.state_optimal":{"code":20005,"severity":"info","messages":{"0":"Drive Group ${dg_id} state has transitioned from ${st_old} to optimal."}},)zc"
                                     R"zc("qv.raid.dg.state_recovery":{"code":20006,"severity":"info","messages":{"0":"Drive Group ${dg_id} state has transitioned from ${st_old} to recovery."}},)zc"
                                     R"zc("qv.raid.dg.state_init":{"code":20007,"severity":"info","messages":{"0":"Drive Group ${dg_id} state has transitioned from ${st_old} to init."}},)zc"
                                     R"zc("qv.raid.dg.state_resync":{"code":20008,"severity":"info","messages":{"0":"Drive Group ${dg_id} state has transitioned from ${st_old} to resync."}},)zc"
                                     R"zc("qv.raid.dg.created":{"code":20009,"severity":"info","messages":{"0":"Drive Group ${dg_id} has been successfully created."}},)zc"
                                     R"zc("qv.raid.dg.deleted":{"code":20010,"severity":"info","messages":{"0":"Drive Group ${dg_id} has been deleted."}},)zc"
                                     R"zc("qv.raid.dg.cc_aborted_manually":{"code":20011,"severity":"info","messages":{"0":"Consistency Check for Drive Group ${dg_id} has been manually aborted."}},)zc"
                                     R"zc("qv.raid.dg.cc_aborted_dg_deletion":{"code":20012,"severity":"info","messages":{"0":"Consistency Check for Drive Group ${dg_id} has been aborted due to the deletion of the Drive Group."}},)zc"
                                     R"zc("qv.raid.dg.cc_aborted_cx_migration":{"code":20013,"severity":"info","messages":{"0":"Consistency Check for Drive Group ${dg_id} was aborted due to the Drive Group migrating from Controller ${cx_old} to ${cx_new}."}},)zc"
                                     R"zc("qv.raid.dg.cc_aborted_dg_inactive":{"code":20014,"severity":"info","messages":{"0":"Consistency Check for Drive Group ${dg_id} has been aborted due to the Drive Group's state transitioning to ${dg_st}."}},)zc"
                                     R"zc("qv.raid.dg.cc_completed_manual":{"code":20015,"severity":"info","messages":{"0":"Manual Consistency Check for Drive Group ${dg_id} has been completed."}},)zc"
                                     R"zc("qv.raid.dg.cc_completed_scheduled":{"code":20016,"severity":"info","messages":{"0":"Scheduled Consistency Check for Drive Group ${dg_id} has completed."}},)zc"
                                     R"zc("qv.raid.dg.cc_started_manual":{"code":20017,"severity":"info","messages":{"0":"Manual Consistency Check for Drive Group ${dg_id} has started."}},)zc"
                                     R"zc("qv.raid.dg.cc_started_scheduled":{"code":20018,"severity":"info","messages":{"0":"Scheduled Consistency Check for Drive Group ${dg_id} has started."}},)zc"
                                     R"zc("qv.raid.dg.cc_inconsist_fixed":{"code":20019,"severity":"info","messages":{"0":"Inconsistency in Drive Group ${dg_id} has been fixed at: Drive Group block range: ${dg_inters}."}},)zc"
                                     R"zc("qv.raid.dg.cc_inconsist_found":{"code":20020,"severity":"critical","messages":{"0":"Inconsistency detected in Drive Group ${dg_id} at: Drive Group block range: ${dg_inters}."}},)zc"
                                     R"zc("qv.raid.dg.cc_aborted_stop_on_error":{"code":20021,"severity":"critical","messages":{"0":"Consistency Check for Drive Group ${dg_id} has been aborted due to the 'stop_on_error' policy."}},)zc"
                                     R"zc("qv.raid.dg.cc_aborted_inconsist":{"code":20022,"severity":"critical","messages":{"0":"Consistency Check for Drive Group ${dg_id} has been aborted due to numerous inconsistencies found and fixed."}},)zc"
                                     R"zc("qv.raid.dg.jr_started":{"code":20023,"severity":"info","messages":{"0":"Journal Replay for Drive Group ${dg_id} has started."}},)zc"
                                     R"zc("qv.raid.dg.jr_done":{"code":20024,"severity":"info","messages":{"0":"Journal Replay for Drive Group ${dg_id} has been completed. Entry replayed ${replaynr}."}},)zc"
                                     R"zc("qv.raid.dg.jr_waited":{"code":20025,"severity":"critical","messages":{"0":"Journal Replay for Drive Group ${dg_id} has been waiting Physical Drive ${pd_ids} to be active."}},)zc"
                                     R"zc("qv.raid.dg.jr_corrupted":{"code":20026,"severity":"critical","messages":{"0":"Journal Replay for Drive Group ${dg_id} has been aborted due to inconsistency detected on journal."}},)zc"
                                     R"zc("qv.raid.dg.1_2_x_cc_start":{"code":20027,"severity":"info","messages":{"0":"DG${dg_id} CC has started."}},)zc"
                                     R"zc("qv.raid.dg.1_2_x_inconsist_fixed":{"code":20028,"severity":"info","messages":{"0":"DG${dg_id} inconsistency fixed at block ${dg_offset}"}},)zc"
                                     R"zc("qv.raid.dg.1_2_x_inconsist_found":{"code":20029,"severity":"critical","messages":{"0":"DG${dg_id} inconsistency found at: DG block range: ${dg_offset}"}},)zc"
                                     R"zc("qv.raid.dg.set_readonly":{"code":20035,"severity":"info","messages":{"0":"Read-only mode of the Drive Group ${dg_id} has been enabled."},"description":"Read-only mode of the drive group has been enabled."},)zc"
                                     R"zc("qv.raid.dg.unset_readonly":{"code":20036,"severity":"info","messages":{"0":"Read-only mode of the Drive Group ${dg_id} has been disabled."},"description":"Read-only mode of the drive group has been disabled."},)zc"
                                     R"zc("qv.raid.dg.1_2_x_cc_completed":{"code":20030,"severity":"info","messages":{"0":"DG${dg_id} CC has completed."}},)zc"
                                     R"zc("qv.raid.vd.inconsist_fixed":{"code":30000,"severity":"info","messages":{"0":"Inconsistency for Virtual Drive ${vd_id} within Drive Group ${dg_id} has been fixed at: Virtual Drive block range: ${vd_offsets}."}},)zc"
                                     R"zc("qv.raid.vd.inconsist_found":{"code":30001,"severity":"critical","messages":{"0":"Inconsistency found in Virtual Drive ${vd_id} of Drive Group ${dg_id} at: Virtual Drive block range: ${vd_offsets}."}},)zc"
                                     R"zc("qv.raid.vd.created":{"code":30002,"severity":"info","messages":{"0":"Virtual Drive ${vd_id} for Drive Group ${dg_id} has been created successfully."}},)zc"
                                     R"zc("qv.raid.vd.deleted":{"code":30003,"severity":"info","messages":{"0":"Virtual Drive ${vd_id} for Drive Group ${dg_id} has been deleted."}},)zc"
                                     R"zc("qv.raid.vd.stripe_cache_deleted":{"code":30004,"severity":"info","messages":{"0":"Stripe cache for Virtual Drive ${vd_id} on Drive Group ${dg_id} has been deleted."}},)zc"
                                     R"zc("qv.raid.vd.stripe_cache_created":{"code":30005,"severity":"info","messages":{"0":"Stripe cache for Virtual Drive ${vd_id} on Drive Group ${dg_id} has been created successfully."}},)zc"
                                     R"zc("qv.raid.vd.1_2_x_inconsist_fixed":{"code":30006,"severity":"info","messages":{"0":"DG${dg_id} inconsistency fixed at block ${dg_offset}: VD${vd_id} block ${vd_offset}"}},)zc"
                                     R"zc("qv.raid.vd.1_2_x_inconsist_found":{"code":30007,"severity":"critical","messages":{"0":"DG${dg_id} inconsistency found at block ${dg_offset}: VD${vd_id} block ${vd_offset}"}},)zc"
                                     R"zc("qv.raid.ctlr.temperature_over_gpu_max":{"code":40001,"severity":"warning","messages":{"0":"The temperature of Controller ${ctlr_id} is currently ${curr_temp} degrees, which exceeds the GPU threshold of ${threshold_temp} degrees."}},)zc"
                                     R"zc("qv.raid.ctlr.temperature_over_mem_max":{"code":40002,"severity":"warning","messages":{"0":"The temperature of Controller ${ctlr_id} is currently ${curr_temp} degrees, which exceeds the GPU memory threshold of ${threshold_temp} degrees."}},)zc"
                                     R"zc("qv.raid.ctlr.temperature_over_slowdown":{"code":40003,"severity":"warning","messages":{"0":"The temperature of Controller ${ctlr_id} is currently ${curr_temp} degrees, it will cause controller slowdown."}},)zc"
                                     R"zc("qv.raid.ctlr.temperature_over_shutdown":{"code":40004,"severity":"critical","messages":{"0":"The temperature of Controller ${ctlr_id} is currently ${curr_temp} degrees, it will cause controller shutdown."}},)zc"
                                     R"zc("qv.raid.ctlr.throttle_application_clock_setting":{"code":40005,"severity":"warning","messages":{"0":"Controller ${ctlr_id} clocks are limited by current setting of applications clocks. Throttle error code: ${error_code}."}},)zc"
                                     R"zc("qv.raid.ctlr.throttle_display_clock_setting":{"code":40006,"severity":"warning","messages":{"0":"Controller ${ctlr_id} clocks are constrained by the current setting of display clocks. Throttle error code: ${error_code}."}},)zc"
                                     R"zc("qv.raid.ctlr.throttle_hw_power_brake_slowdown":{"code":40007,"severity":"warning","messages":{"0":"Controller ${ctlr_id} is experiencing a power brake slowdown due to external power brake assertion. Throttle error code: ${error_code}."}},)zc"
                                     R"zc("qv.raid.ctlr.throttle_hw_slowdown":{"code":40008,"severity":"warning","messages":{"0":"Controller ${ctlr_id} is currently experiencing throttling and hardware slowdown. Throttle error code: ${error_code}."}},)zc"
                                     R"zc("qv.raid.ctlr.throttle_hw_thermal_slowdown":{"code":40009,"severity":"warning","messages":{"0":"The temperature of Controller ${ctlr_id} is currently ${curr_temp} degrees, Controller ${ctlr_id} is undergoing thermal slowdown because of excessive hardware temperature. Throttle error code: ${error_code}."}},)zc"
                                     R"zc("qv.raid.ctlr.throttle_sw_power_brake_slowdown":{"code":40010,"severity":"warning","messages":{"0":"Controller ${ctlr_id}'s Software Power Scaling algorithm is actively reducing clock speeds below the requested levels. Throttle error code: ${error_code}."}},)zc"
                                     R"zc("qv.raid.ctlr.throttle_sw_thermal_slowdown":{"code":40011,"severity":"warning","messages":{"0":"The temperature of Controller ${ctlr_id} is currently ${curr_temp} degrees, Controller ${ctlr_id} is currently experiencing a software-triggered thermal slowdown. Throttle error code: ${error_code}."}},)zc"
                                     R"zc("qv.raid.ctlr.throttle_sync_boost":{"code":40012,"severity":"warning","messages":{"0":"Controller ${ctlr_id} has been included in a Sync boost group, set up using nvidia-smi or DCGM. Throttle error code: ${error_code}."}})zc"
                                     R"zc(})zc";

// Pins the exact byte count so that an accidental edit of the literal stops the build. The 1 taken
// off is the terminating NUL that sizeof counts in a char array. The opening brace gives 1 byte
// and the legacy entry with its comma 66; the rest follows the same way up to 13656. Changing one
// severity from "info" to "warning" adds 3 bytes, so the number here would have to become 13659,
// and the size expected in event_catalogue_test.cc with it. An edit that keeps the length passes
// this check, and JSON syntax is not examined until the text is parsed.
static_assert(sizeof(kBuiltinCatalogue) - 1 == 13656);

}  // namespace

// Gives callers the text as a std::string, the type parse_event_catalogue takes, without a new
// copy of some 13 KB on each call. When entries are added or removed, the commas between the
// pieces matter: the last entry has none, because a comma before the closing brace is a JSON
// syntax error and the fallback load would then return false. The order of entries in the text
// does not affect the parsed result, since the parser visits keys in sorted order; codes 20035 and
// 20036 already stand before 20030.
const std::string& builtin_event_catalogue() {
  // A function-local static is built on the first call, so code that runs during the start-up of
  // another source file can already use it, whatever the initialisation order. The language makes
  // concurrent first calls wait until the one construction is finished. The length is passed
  // explicitly and leaves out the final NUL; with the full sizeof the string would hold 13657
  // bytes, and the NUL at its end would make the JSON parser fail.
  static const std::string text(kBuiltinCatalogue, sizeof(kBuiltinCatalogue) - 1);
  // The reference names the same object on each call and stays valid until static objects are
  // destroyed at program exit, so a caller may keep it while the program runs. It is const because
  // the text is shared by all callers.
  return text;
}

}  // namespace zolva
