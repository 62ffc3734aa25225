// The lighter thread and the special patterns it plays: every 125 ms one tick of each active
// special pattern is written to its slot, all slots sharing one tick index.
#include <spdlog/spdlog.h>

#include "zolvaserver/base/enum_text.h"
#include "zolvaserver/led/led_manager.h"
#include "zolvaserver/led/special_pattern.h"

namespace zolva {

// running goes up before the thread exists, because led_lighter_thread returns at once when it
// finds the flag false. If the thread cannot be created the flag is taken back, so a later
// set_config tries again, and the exception passes on to set_config, which turns a
// std::system_error into kLighterNotStarted.
void ZolvaLedManager::start_lighter() {
  running = true;
  try {
    lighter = std::thread([this] { led_lighter_thread(); });
  } catch (...) {
    running = false;
    throw;
  }
}

void ZolvaLedManager::play_tick(int t) {
  MutexLock lock(special_mutex);
  for (const auto& [address, pattern] : active_specials) {
    auto seq = special_patterns.find(pattern);
    auto slot = special_slots.find(address);
    if (seq == special_patterns.end() || seq->second.empty() || slot == special_slots.end())
      continue;
    // The shared index wraps at the sequence's own length: with 4 ticks, t = 6 plays tick 2. The
    // check above keeps an empty sequence from causing a division by zero.
    const LedTick& tick = seq->second[static_cast<size_t>(t) % seq->second.size()];
    if (tick.type == zvapi::LT_PWR)
      set_led_state(address, slot->second, tick.state, zvapi::LS_OFF);
    else
      set_led_state(address, slot->second, zvapi::LS_OFF, tick.state);
  }
}

void ZolvaLedManager::led_lighter_thread() {
  spdlog::info("LED lighter thread: started");
  if (!running) return;
  int t = 0;
  for (;;) {
    try {
      play_tick(t);
    } catch (const std::exception& e) {  // nothing may leave the thread
      spdlog::error("LED lighter thread: {}", e.what());
    }
    ++ticks_played_;
    {
      MutexLock lock(lighter_mutex_);
      // The deadline is taken after the tick was written, so the writing time adds to the period.
      const auto tick_end =
          std::chrono::steady_clock::now() + std::chrono::milliseconds(tick_ms_.load());
      // A wake-up before tick_end goes back to sleep unless running was cleared, which is how the
      // destructor cuts the sleep short.
      while (running.load() && lighter_wake_.wait_until(lighter_mutex_, tick_end)) {
      }
    }
    if (!running) return;
    t = t == kTicksPerCycle - 1 ? 0 : t + 1;
  }
}

void ZolvaLedManager::set_special_pattern(uint64_t address, int32_t pattern, const LedSlot& slot) {
  MutexLock lock(special_mutex);
  spdlog::debug("Set ({}) LED {} special pettern.", bdf_to_string(address),
                led_pattern_to_string(pattern));
  active_specials[address] = pattern;
  // play_tick reads this copy under special_mutex, so the lighter needs no slot_mutex.
  special_slots[address] = slot;
}

void ZolvaLedManager::unset_special_pattern(uint64_t address) {
  MutexLock lock(special_mutex);
  auto it = active_specials.find(address);
  spdlog::debug(
      "Unset ({}) LED {} special pettern.", bdf_to_string(address),
      it == active_specials.end() ? std::string("normal") : led_pattern_to_string(it->second));
  active_specials.erase(address);
  special_slots.erase(address);
}

}  // namespace zolva
