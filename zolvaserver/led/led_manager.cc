// ZolvaLedManager: the single instance, construction and destruction, and the configuration
// operations. The drive requests are in led_requests.cc, the lighter thread in led_lighter.cc,
// slot registration and register writes in led_slots.cc.
#include "zolvaserver/led/led_manager.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "zolvaserver/base/enum_text.h"
#include "zolvaserver/base/process_cleaner.h"
#include "zolvaserver/led/ipmi_led.h"
#include "zolvaserver/led/led_config_parser.h"
#include "zolvaserver/led/special_pattern.h"

namespace zolva {
namespace {

// Entries of led_bdf past this number are left out by set_config: of 40 entries the first 32 are
// registered.
constexpr int kMaxLedSlots = 32;

// Built-in register values (written into the indicator field's byte) and patterns.
const std::map<int32_t, uint32_t> kPwrValues = {
    {zvapi::LS_OFF, 0x03}, {zvapi::LS_ON, 0x01}, {zvapi::LS_BLINK, 0x02}};
// The attention field is bits 7:6 of its byte, so 0x40 is 01b, 0x80 is 10b and 0xC0 is 11b; the
// power values above use the same coding in bits 1:0.
const std::map<int32_t, uint32_t> kAttnValues = {
    {zvapi::LS_OFF, 0xC0}, {zvapi::LS_ON, 0x40}, {zvapi::LS_BLINK, 0x80}};
// Each pair is (power state, attention state).
const std::map<int32_t, std::pair<int32_t, int32_t>> kPatterns = {
    {zvapi::LP_NORMAL, {zvapi::LS_OFF, zvapi::LS_OFF}},
    {zvapi::LP_FAILURE, {zvapi::LS_OFF, zvapi::LS_ON}},
    {zvapi::LP_REBUILD, {zvapi::LS_ON, zvapi::LS_ON}},
    {zvapi::LP_LOCATE, {zvapi::LS_ON, zvapi::LS_OFF}},
    {zvapi::LP_HOTSPARE, {zvapi::LS_BLINK, zvapi::LS_OFF}},
};

std::shared_ptr<ZolvaLedManager>& process_instance() {
  static std::shared_ptr<ZolvaLedManager> instance;
  return instance;
}

}  // namespace

// The lock covers both the creation and the cleaner's reset. The reset drops one reference, so a
// caller that still holds the pointer delays the destructor, with its join and its register
// writes, until it lets go.
std::shared_ptr<ZolvaLedManager> ZolvaLedManager::GetInstance() {
  std::lock_guard<std::recursive_mutex> lock(single_instance_lock());
  auto& instance = process_instance();
  if (!instance) {
    instance = std::make_shared<ZolvaLedManager>();
    add_to_process_cleaner([] {
      std::lock_guard<std::recursive_mutex> l(single_instance_lock());
      process_instance().reset();
    });
  }
  return instance;
}

// The built-in tables are copied twice: set_config may overwrite pwr_values, attn_values and
// patterns, while the const fixed_ members keep the built-in contents.
ZolvaLedManager::ZolvaLedManager()
    : pwr_values(kPwrValues),
      attn_values(kAttnValues),
      patterns(kPatterns),
      fixed_patterns(kPatterns),
      fixed_values({{zvapi::LT_PWR, kPwrValues}, {zvapi::LT_ATTN, kAttnValues}}) {}

ZolvaLedManager::~ZolvaLedManager() {
  if (running.load()) {
    {
      // The lighter holds this mutex between its check of running and its wait. Clearing the flag
      // under it keeps the notification from falling into that gap, which would delay the join by
      // up to a tick.
      MutexLock lock(lighter_mutex_);
      running = false;
    }
    lighter_wake_.notify_all();
    // The join comes before set_all_leds, so no late tick can write over the normal pattern.
    if (lighter.joinable()) lighter.join();
  }
  set_all_leds(zvapi::LP_NORMAL);
}

int32_t ZolvaLedManager::load_config(zvapi::LedConfig& conf) {
  return load_config(conf, platform_machine_identity(), platform_led_conf_location());
}

int32_t ZolvaLedManager::load_config(zvapi::LedConfig& conf, LedMachineIdentity& id,
                                     const LedConfLocation& where) {
  std::string default_path;
  const bool have_default = find_led_config_path(default_path, true, id, where) == 0;
  if (have_default) {
    std::string vendor_text;
    if (id.get_sysinfo(vendor_text, "sys_vendor") == 0) {
      spdlog::info("Read {} default LED config", vendor_text);
      // The parse result of the default file is dropped; the product file, parsed into the same
      // conf afterwards, decides the return value when there is one.
      parse_led_config(conf, default_path, true, where.native);
    }
  }
  std::string product_path;
  const int32_t rc = find_led_config_path(product_path, false, id, where);
  if (rc == 0) {
    spdlog::info("Read product LED config: {}", product_path);
    return parse_led_config(conf, product_path, false, where.native);
  }
  return have_default ? 0 : rc;
}

int32_t ZolvaLedManager::set_config(const zvapi::LedConfig& conf) {
  const int count = std::min(conf.led_bdf_size(), kMaxLedSlots);
  led_count_ = count;
  {
    MutexLock slots_lock(slot_mutex);
    MutexLock specials_lock(special_mutex);
    vendor = conf.vendor();
    enabled_cmd = conf.enabled_cmd();
    init_all_led = conf.init_all_led();
    slot_id_offset = conf.slot_id_offset();
    if (conf.use_conf_addr()) {
      // Entries for other states are not taken over, and a state the configuration lacks keeps its
      // present value.
      for (int32_t state : {zvapi::LS_OFF, zvapi::LS_ON, zvapi::LS_BLINK}) {
        if (auto it = conf.pwr_state().find(state); it != conf.pwr_state().end())
          pwr_values[state] = it->second;
        if (auto it = conf.attn_state().find(state); it != conf.attn_state().end())
          attn_values[state] = it->second;
      }
    }
  }
  for (int i = 0; i < count; ++i) {
    const uint32_t bdf = conf.led_bdf(i) & 0xFFFFFF;
    if (i >= conf.led_domain_size())
      spdlog::warn("LED config: led_bdf entry {} has no led_domain entry; domain 0 is used", i);
    // The 64-bit type leaves room for the shift by 24 below: domain 0x10000 with bdf 0x3A0200
    // becomes 0x100003A0200.
    const uint64_t domain = i < conf.led_domain_size() ? conf.led_domain(i) : 0;
    add_led_device((domain << 24) | bdf, static_cast<int32_t>(conf.slot_id_offset() + i));
  }
  {
    MutexLock slots_lock(slot_mutex);
    MutexLock specials_lock(special_mutex);
    if (conf.use_conf_pattern()) {
      for (int32_t p = zvapi::LP_NORMAL; p <= zvapi::LP_HOTSPARE; ++p) {
        if (auto it = conf.pattern().find(p); it != conf.pattern().end())
          patterns[p] = {it->second.pwr(), it->second.attn()};
      }
    }
    // Special patterns add up over calls: a key that is missing here, or whose steps give no tick,
    // keeps the ticks of an earlier configuration.
    for (const auto& [key, steps] : conf.special_pattern()) {
      std::vector<LedTick> ticks = special_pattern_ticks(steps);
      if (ticks.empty()) {
        spdlog::warn("Special pattern {} gives no 125 ms tick, ignored",
                     led_pattern_to_string(key));
        continue;
      }
      special_patterns[key] = std::move(ticks);
    }
    for (const auto& [key, ticks] : special_patterns)
      for (size_t i = 0; i < ticks.size(); ++i)
        spdlog::debug("{}-{}: {}->{}", led_pattern_to_string(key), i,
                      led_type_to_string(ticks[i].type), led_state_to_string(ticks[i].state));
  }
  bool have_specials;
  {
    MutexLock lock(special_mutex);
    have_specials = !special_patterns.empty();
  }
  // One lighter serves later configurations too. Starting a second would assign to a std::thread
  // that is still joinable, which terminates the process.
  if (have_specials && !running.load()) {
    try {
      start_lighter();
    } catch (const std::system_error& e) {
      spdlog::error("Failed to start LED lighter thread: {}", e.what());
      // Leaving here skips the reset pattern, the enable command and the initial pattern, but the
      // tables and slots set above stay changed.
      return kLighterNotStarted;
    }
  }
  if (!conf.reset_pattern_before_set().empty()) {
    reset_pattern_ = led_pattern_from_string(conf.reset_pattern_before_set());
    spdlog::debug("led: reset parttern with {} before set", conf.reset_pattern_before_set());
  } else {
    reset_pattern_ = zvapi::LP_NONE;
  }
  configured = true;
  spdlog::info("LED config set");

  const std::string cmd = conf.enabled_cmd();
  int32_t rc = 0;
  if (!cmd.empty() && cmd != "null") {
    // Positive results count as success: 1 becomes 0, while -5 stays -5.
    rc = std::min(SendIpmiRawCommand(cmd), 0);
    if (rc == 0)
      spdlog::info("LED config enabled");
    else
      spdlog::error("Failed to enable LED. Command: {}", cmd);
  }
  // The initial pattern follows the enable command and is written even when that command failed.
  if (conf.init_all_led()) set_all_leds(zvapi::LP_NORMAL);
  return rc;
}

void ZolvaLedManager::clear_config() {
  configured = false;
  spdlog::info("LED config cleared");
}

int32_t ZolvaLedManager::get_slot_id(uint64_t address, int32_t& slot_id) {
  MutexLock lock(slot_mutex);
  auto it = slots.find(address);
  if (it == slots.end()) {
    slot_id = -1;
    return -2;
  }
  slot_id = it->second.slot_id;
  return 0;
}

std::map<uint64_t, LedSlot> ZolvaLedManager::slots_snapshot() {
  MutexLock lock(slot_mutex);
  return slots;
}

std::map<uint64_t, int32_t> ZolvaLedManager::slot_patterns_snapshot() {
  MutexLock lock(slot_mutex);
  return slot_patterns;
}

std::map<std::string, int32_t> ZolvaLedManager::path_patterns_snapshot() {
  MutexLock lock(slot_mutex);
  return path_patterns;
}

std::map<uint64_t, int32_t> ZolvaLedManager::device_patterns_snapshot() {
  MutexLock lock(slot_mutex);
  return device_patterns;
}

std::map<uint64_t, int32_t> ZolvaLedManager::active_specials_snapshot() {
  MutexLock lock(special_mutex);
  return active_specials;
}

// The sequence is returned as a copy because set_config may replace it once the lock is gone.
std::vector<LedTick> ZolvaLedManager::special_ticks(int32_t pattern) {
  MutexLock lock(special_mutex);
  auto it = special_patterns.find(pattern);
  return it == special_patterns.end() ? std::vector<LedTick>{} : it->second;
}

// A state missing from a table gives 0, which looks the same as a configured 0x00. Holding
// special_mutex alone is enough for reading, since the tables are changed with both locks held.
std::pair<uint32_t, uint32_t> ZolvaLedManager::values_of(int32_t state) {
  MutexLock lock(special_mutex);
  auto p = pwr_values.find(state);
  auto a = attn_values.find(state);
  return {p == pwr_values.end() ? 0 : p->second, a == attn_values.end() ? 0 : a->second};
}

}  // namespace zolva
