#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "zolvaapi.pb.h"
#include "zolvaserver/base/mutex.h"
#include "zolvaserver/led/led_config_finder.h"
#include "zolvaserver/led/led_types.h"

namespace zolva {

// The one owner of the drive-slot LEDs: the applied LED configuration, the registered slot
// addresses with their indicator registers, the pattern and value tables, which pattern
// each slot shows, and the lighter thread that plays special patterns.
//
// Locks, always taken in this order: slot_mutex (slots, the three pattern records, and the
// register writes made while applying patterns), special_mutex (active specials and their
// slot copies; the lighter thread holds it while it writes one tick), then the process-wide
// PCI lock. The tables the lighter thread reads (special_patterns, pwr_values, attn_values)
// are changed only with both manager locks held. The lock check sees each member's lock; the
// value tables, read with either lock held, are left to this comment.
class ZolvaLedManager {
 public:
  // The process-wide manager, made on first use under the single-instance lock; the process
  // cleaner drops the process-wide reference at exit.
  static std::shared_ptr<ZolvaLedManager> GetInstance();

  ZolvaLedManager();
  // Stops the lighter thread, then shows LP_NORMAL on every registered slot.
  ~ZolvaLedManager();
  ZolvaLedManager(const ZolvaLedManager&) = delete;
  ZolvaLedManager& operator=(const ZolvaLedManager&) = delete;

  // Fills conf from this machine's LED description files: the vendor's default file
  // (quietly), overlaid by the product file. 0, or the negative code of the file choice or
  // of the product file's parse.
  int32_t load_config(zvapi::LedConfig& conf);
  int32_t load_config(zvapi::LedConfig& conf, LedMachineIdentity& id, const LedConfLocation& where);

  // Applies a configuration (an empty one is accepted). Entries the configuration lacks
  // (a register value of use_conf_addr, a pattern of use_conf_pattern) keep the value the
  // manager had; led_bdf entries without a led_domain entry are in domain 0. 0; the negative
  // result of its enable command (SendIpmiRawCommand, -5: a request refused, failed or not
  // sent; the rest of the configuration is applied); or kLighterNotStarted (the lighter thread
  // could not be started: the configuration is not marked applied).
  static constexpr int32_t kLighterNotStarted = -11;
  int32_t set_config(const zvapi::LedConfig& conf);
  // Marks the configuration as absent; tables, slots and shown patterns stay.
  void clear_config();
  // Whether a configuration is applied; read by the management service.
  std::atomic<bool> configured{false};

  // Registers a slot address (or refreshes its register fields); slot_id -1 keeps the slot
  // number stored for it.
  void add_led_device(uint64_t address, int32_t slot_id);
  // 0 with the stored slot number (possibly -1), or -2 with -1 for an unknown address.
  int32_t get_slot_id(uint64_t address, int32_t& slot_id);

  // Drive requests.
  void update_pd_led(const PdLedTarget& target);
  void set_pd_led(const PdLedTarget& target, int32_t pattern);
  void locate_pd(const PdLedTarget& target);
  void remove_pd(const PdLedTarget& target);
  void set_all_leds(int32_t pattern);

  // Writes one indicator pair to a slot (its values from the value tables of the slot's
  // kind). Callers hold slot_mutex or special_mutex.
  void set_led_state(uint64_t address, const LedSlot& slot, int32_t pwr, int32_t attn);

  // The lighter thread's tick length (125 ms); tests shorten it before set_config.
  void set_tick_interval(std::chrono::milliseconds tick) { tick_ms_ = tick.count(); }
  // One tick of the lighter thread: tick t (0-7) of every active special pattern.
  void play_tick(int t);
  // Ticks the lighter thread has played since it started.
  uint64_t ticks_played() const { return ticks_played_.load(); }
  bool lighter_running() const { return running.load(); }

  // Copies of the state, for the service's descriptions and for tests.
  std::map<uint64_t, LedSlot> slots_snapshot();
  std::map<uint64_t, int32_t> slot_patterns_snapshot();
  std::map<std::string, int32_t> path_patterns_snapshot();
  std::map<uint64_t, int32_t> device_patterns_snapshot();
  std::map<uint64_t, int32_t> active_specials_snapshot();
  std::vector<LedTick> special_ticks(int32_t pattern);
  int32_t reset_pattern() const { return reset_pattern_.load(); }
  int32_t led_count() const { return led_count_.load(); }
  std::pair<uint32_t, uint32_t> values_of(int32_t state);  // (power, attention) value

 private:
  using PatternTable = std::map<int32_t, std::pair<int32_t, int32_t>>;

  void start_lighter();
  void led_lighter_thread();

  void set_special_pattern(uint64_t address, int32_t pattern, const LedSlot& slot)
      ABSL_LOCKS_EXCLUDED(special_mutex);
  void unset_special_pattern(uint64_t address) ABSL_LOCKS_EXCLUDED(special_mutex);

  void set_slot_pattern(uint64_t address, int32_t pattern) ABSL_LOCKS_EXCLUDED(slot_mutex);
  void set_path_pattern(const std::string& path, int32_t pattern) ABSL_LOCKS_EXCLUDED(slot_mutex);
  void set_device_pattern(uint64_t address, int32_t pattern) ABSL_LOCKS_EXCLUDED(slot_mutex);
  void erase_path_pattern(const std::string& path) ABSL_LOCKS_EXCLUDED(slot_mutex);
  void apply_all_patterns(uint64_t filter) ABSL_EXCLUSIVE_LOCKS_REQUIRED(slot_mutex);
  void apply_pattern(uint64_t address, int32_t pattern) ABSL_EXCLUSIVE_LOCKS_REQUIRED(slot_mutex);

  bool vendor_path() ABSL_LOCKS_EXCLUDED(slot_mutex);

  std::thread lighter;
  std::atomic<bool> running{false};
  Mutex lighter_mutex_;  // guards the wake-up of the lighter's sleep
  CondVar lighter_wake_;
  std::atomic<int64_t> tick_ms_{125};
  std::atomic<uint64_t> ticks_played_{0};

  Mutex slot_mutex ABSL_ACQUIRED_BEFORE(special_mutex);
  Mutex special_mutex;

  // Copies of the applied configuration; written by set_config under slot_mutex.
  std::string vendor ABSL_GUARDED_BY(slot_mutex), enabled_cmd ABSL_GUARDED_BY(slot_mutex);
  bool init_all_led ABSL_GUARDED_BY(slot_mutex) = false;
  uint32_t slot_id_offset ABSL_GUARDED_BY(slot_mutex) = 0;

  std::map<uint64_t, LedSlot> slots ABSL_GUARDED_BY(slot_mutex);
  std::map<int32_t, uint32_t> pwr_values, attn_values;  // see the class comment
  PatternTable patterns ABSL_GUARDED_BY(slot_mutex);
  std::map<int32_t, std::vector<LedTick>> special_patterns ABSL_GUARDED_BY(special_mutex);
  std::atomic<int32_t> reset_pattern_{zvapi::LP_NONE};

  std::map<uint64_t, int32_t> slot_patterns ABSL_GUARDED_BY(slot_mutex);
  std::map<std::string, int32_t> path_patterns ABSL_GUARDED_BY(slot_mutex);
  std::map<uint64_t, int32_t> device_patterns ABSL_GUARDED_BY(slot_mutex);

  std::map<uint64_t, int32_t> active_specials ABSL_GUARDED_BY(special_mutex);
  std::map<uint64_t, LedSlot> special_slots ABSL_GUARDED_BY(special_mutex);

  std::atomic<int32_t> led_count_{0};
  const PatternTable fixed_patterns;
  const std::map<int32_t, std::map<int32_t, uint32_t>> fixed_values;
};

}  // namespace zolva
