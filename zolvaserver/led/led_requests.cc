// Drive LED requests: a drive's state, a locate request or a drive's removal becomes a pattern
// on the drive's slot, by one of three ways: the vendor's BMC (IPMI), the slot port's
// indicator registers, or (a drive without slot address) a record under its device path.
#include <spdlog/spdlog.h>

#include "zolvaserver/base/enum_text.h"
#include "zolvaserver/led/ipmi_led.h"
#include "zolvaserver/led/led_manager.h"

namespace zolva {
namespace {

// vendor_path compares the whole string, so a vendor text that differs only in case or spacing
// does not select the BMC way.
constexpr char kIpmiVendor[] = "Dell Inc.";

// Missing and unconfigured-bad drives show the same pattern as failed ones. A state without a case
// here, a number outside the enum included, shows as normal.
int32_t pattern_of_state(uint32_t state) {
  switch (state) {
    case zvapi::PDS_FAILED:
    case zvapi::PDS_MISSING:
    case zvapi::PDS_UNCONFIGURED_BAD:
      return zvapi::LP_FAILURE;
    case zvapi::PDS_REBUILD:
      return zvapi::LP_REBUILD;
    case zvapi::PDS_HOTSPARE:
      return zvapi::LP_HOTSPARE;
    default:
      return zvapi::LP_NORMAL;
  }
}

std::string slot_text(int32_t slot_id) {
  return slot_id == -1 ? std::string("N/A") : std::to_string(slot_id);
}

}  // namespace

// The lock is released on return, so callers can go on to the setters, which take slot_mutex
// themselves.
bool ZolvaLedManager::vendor_path() {
  MutexLock lock(slot_mutex);
  return vendor == kIpmiVendor;
}

void ZolvaLedManager::update_pd_led(const PdLedTarget& target) {
  set_pd_led(target, pattern_of_state(target.state));
}

void ZolvaLedManager::locate_pd(const PdLedTarget& target) {
  set_pd_led(target, zvapi::LP_LOCATE);
}

// The vendor test comes first: on such a machine even a drive with a slot address is recorded
// under its device address. One request therefore adds to just one of the three pattern maps.
void ZolvaLedManager::set_pd_led(const PdLedTarget& target, int32_t pattern) {
  if (vendor_path())
    set_device_pattern(target.device_address, pattern);
  else if (is_no_slot_address(target.slot_address))
    set_path_pattern(target.device_path, pattern);
  else
    set_slot_pattern(target.slot_address, pattern);
}

void ZolvaLedManager::set_slot_pattern(uint64_t address, int32_t pattern) {
  // set_pd_led and remove_pd have already sorted such addresses out; this covers a direct call.
  if (is_no_slot_address(address)) return;
  MutexLock lock(slot_mutex);
  auto it = slots.find(address);
  if (it == slots.end()) {
    spdlog::warn("BDF ({}) not found in map, skip update led state with {}", bdf_to_string(address),
                 led_pattern_to_string(pattern));
    return;
  }
  if (!it->second.supported) {
    spdlog::warn("BDF ({}) led is not supported, skip update led state with {}",
                 bdf_to_string(address), led_pattern_to_string(pattern));
    return;
  }
  // The reset pattern is applied but not recorded, so a later replay brings back the requested
  // pattern and not this one. LP_NONE turns the step off.
  if (reset_pattern_ != zvapi::LP_NONE) apply_pattern(address, reset_pattern_);
  slot_patterns[address] = pattern;
  // Filter 0 matches only a device record at address 0, so this replays the slot records, those of
  // other slots included.
  apply_all_patterns(0);
  spdlog::info("Set slot {} LED ({}) to pattern {}", slot_text(it->second.slot_id),
               bdf_to_string(address), led_pattern_to_string(pattern));
}

void ZolvaLedManager::set_path_pattern(const std::string& path, int32_t pattern) {
  MutexLock lock(slot_mutex);
  // The record is all that happens for the path itself, since the replay below goes over device
  // and slot records only.
  path_patterns[path] = pattern;
  apply_all_patterns(0);
  spdlog::info("Set slot N/A LED ({}) to pattern {}", path, led_pattern_to_string(pattern));
}

void ZolvaLedManager::set_device_pattern(uint64_t address, int32_t pattern) {
  MutexLock lock(slot_mutex);
  device_patterns[address] = pattern;
  // With the drive's own address as filter, other drives get no new BMC command. The slot records
  // are replayed all the same.
  apply_all_patterns(address);
  spdlog::info("Set dev N/A LED ({}) to pattern {}", bdf_to_string(address),
               led_pattern_to_string(pattern));
}

void ZolvaLedManager::erase_path_pattern(const std::string& path) {
  MutexLock lock(slot_mutex);
  path_patterns.erase(path);
}

// Expects slot_mutex held. The filter narrows the device records only: 0x3A0200 sends just the
// record of 3a:02.0, while a filter whose low 32 bits are all ones sends every one.
void ZolvaLedManager::apply_all_patterns(uint64_t filter) {
  for (const auto& [address, pattern] : device_patterns) {
    if (address == filter || is_no_slot_address(filter))
      SetDellDriveState(pci_bus(address), pci_device(address), pci_function(address),
                        dell_drive_state_of(pattern));
  }
  for (const auto& [address, pattern] : slot_patterns) apply_pattern(address, pattern);
}

// Expects slot_mutex held and leaves slot_patterns alone; recording is the caller's part.
void ZolvaLedManager::apply_pattern(uint64_t address, int32_t pattern) {
  auto it = slots.find(address);
  if (it == slots.end()) {
    spdlog::warn("BDF ({}) not found in map, skip set led state with {}", bdf_to_string(address),
                 led_pattern_to_string(pattern));
    return;
  }
  const LedSlot& slot = it->second;
  if (!slot.regs_loaded) {
    spdlog::warn("BDF ({}) reg not loaded, skip set led state with {}", bdf_to_string(address),
                 led_pattern_to_string(pattern));
    return;
  }
  // Done before either branch, so a slot changing to a fixed pattern is not left with its former
  // special one.
  unset_special_pattern(address);
  bool special;
  {
    // special_mutex is taken inside slot_mutex; keep that order elsewhere to avoid a deadlock. The
    // block ends the hold before set_special_pattern is called.
    MutexLock lock(special_mutex);
    special = special_patterns.count(pattern) != 0;
  }
  if (special) {
    set_special_pattern(address, pattern, slot);  // the lighter shows it from its next tick
    return;
  }
  const PatternTable& table = slot.high_domain ? fixed_patterns : patterns;
  auto p = table.find(pattern);
  // The pair is power state, then attention state. A pattern that the table lacks turns both
  // indicators off.
  const std::pair<int32_t, int32_t> states =
      p != table.end() ? p->second : std::make_pair<int32_t, int32_t>(zvapi::LS_OFF, zvapi::LS_OFF);
  set_led_state(address, slot, states.first, states.second);
}

// Nothing is recorded, so the next apply_all_patterns puts slots that have a record back to their
// own pattern.
void ZolvaLedManager::set_all_leds(int32_t pattern) {
  MutexLock lock(slot_mutex);
  for (const auto& [address, slot] : slots) apply_pattern(address, pattern);
}

// Each branch shows the normal pattern first and erases the record afterwards; otherwise later
// replays would keep driving the LED of a drive that is gone.
void ZolvaLedManager::remove_pd(const PdLedTarget& target) {
  if (vendor_path()) {
    set_device_pattern(target.device_address, zvapi::LP_NORMAL);
    MutexLock lock(slot_mutex);
    device_patterns.erase(target.device_address);
  } else if (is_no_slot_address(target.slot_address)) {
    set_path_pattern(target.device_path, zvapi::LP_NORMAL);
    erase_path_pattern(target.device_path);
  } else {
    set_slot_pattern(target.slot_address, zvapi::LP_NORMAL);
    // If LP_NORMAL is itself listed in special_patterns, the call above has just set it as a
    // special pattern, and this takes it off again.
    unset_special_pattern(target.slot_address);
    MutexLock lock(slot_mutex);
    slot_patterns.erase(target.slot_address);
  }
}

}  // namespace zolva
