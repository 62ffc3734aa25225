/*
 * Turns protobuf values from the service into the text that the describe commands show. SMART
 * counters arrive as pairs of 64-bit halves, so parseSMARTLog hands each pair to
 * parseBigIntToString and formats the narrower fields itself. ModeStr builds on the shared enum
 * and state text helpers. The functions keep no state and can be called in any order.
 */
#include "zolvactl/cmd/describe/labels.h"

#include "zolvactl/output/enum_names.h"
#include "zolvactl/output/state_text.h"

namespace zolvactl::cmd {

std::string parseBigIntToString(uint64_t low, uint64_t high) {
  // The cast has to come before the shift, because shifting a 64-bit value by 64 is undefined.
  // With high = 1 and low = 5 the value is 18446744073709551621.
  unsigned __int128 value = (static_cast<unsigned __int128>(high) << 64) | low;
  // The loop below adds no digit for zero, so without this return the text would be empty.
  if (value == 0) return "0";
  std::string digits;
  while (value > 0) {
    // The remainder yields the last digit first, so each digit goes in front: 42 gives "2", then
    // "42".
    digits.insert(digits.begin(), char('0' + int(value % 10)));
    value /= 10;
  }
  return digits;
}

std::vector<KeyValue> parseSMARTLog(const zvapi::NVMeSMARTLog& s) {
  auto big = parseBigIntToString;
  auto pct = [](uint32_t v) { return std::to_string(v) + "%"; };
  // The rows come out in the order written here, and both the text and the JSON output keep it.
  // The temperature is widened before 273 is added, so 25 reads "25°C (298 Kelvin)".
  return {
      {"Critical Warning", std::to_string(s.critical_warning())},
      {"Composite Temperature",
       fmt::format("{}°C ({} Kelvin)", s.temperature(), int64_t(s.temperature()) + 273)},
      {"Available Spare", pct(s.available_spare())},
      {"Available Spare Threshold", pct(s.spare_thresh())},
      {"Percentage Used", pct(s.percent_used())},
      {"Endurance Group Critical Warning Summary",
       std::to_string(s.endurance_group_critical_warning_summary())},
      {"Data Units Read", big(s.data_units_read_low(), s.data_units_read_high())},
      {"Data Units Written", big(s.data_units_written_low(), s.data_units_written_high())},
      {"Host Read Commands", big(s.host_reads_low(), s.host_reads_high())},
      {"Host Write Commands", big(s.host_writes_low(), s.host_writes_high())},
      {"Controller Busy Time", big(s.controller_busy_time_low(), s.controller_busy_time_high())},
      {"Power Cycles", big(s.power_cycles_low(), s.power_cycles_high())},
      {"Power On Hours", big(s.power_on_hours_low(), s.power_on_hours_high())},
      {"Unsafe Shutdown", big(s.unsafe_shutdown_low(), s.unsafe_shutdown_high())},
      {"Media and Data Integrity Errors", big(s.media_errors_low(), s.media_errors_high())},
      {"Number of Error Information Log Entries",
       big(s.number_of_error_log_entries_low(), s.number_of_error_log_entries_high())},
      {"Warning Composite Temperature Time",
       std::to_string(s.warning_composite_temperature_time())},
      {"Critical Composite Temperature Time",
       std::to_string(s.critical_composite_temperature_time())},
      {"Thermal Management T1 Transition Count",
       std::to_string(s.thermal_temperature_1_transition_count())},
      {"Thermal Management T2 Transition Count",
       std::to_string(s.thermal_temperature_2_transition_count())},
      {"Thermal Management T1 Total Time", std::to_string(s.thermal_temperature_1_total_time())},
      {"Thermal Management T2 Total Time", std::to_string(s.thermal_temperature_2_total_time())},
  };
}

std::string ModeStr(const zvapi::DriveGroupInfo& dg) {
  std::string mode = zvoutput::TransformState(zvoutput::DriveGroupModeName(dg.mode()));
  // Rescue is tested first, so a group with both flags set shows only " (Rescue)".
  if (dg.is_rescue_mode_enabled()) return mode + " (Rescue)";
  if (dg.is_readonly_mode_enabled()) return mode + " (Read-Only)";
  return mode;
}

}  // namespace zolvactl::cmd
