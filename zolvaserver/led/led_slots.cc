// Slot registration and the indicator writes of the register path: a slot's LEDs are the
// attention and power indicators of its port's Slot Control register, found through the
// port's PCI Express capability.
#include <spdlog/spdlog.h>

#include "zolvaserver/base/enum_text.h"
#include "zolvaserver/led/led_manager.h"
#include "zolvaserver/led/pci_register.h"

namespace zolva {
namespace {

// Offsets from the PCI Express capability and the fields used there.
constexpr uint32_t kSlotCapabilities = 0x14;
constexpr uint32_t kSlotControlLow = 0x18;   // attention indicator control: bits 7:6
constexpr uint32_t kSlotControlHigh = 0x19;  // power indicator control: bits 9:8 -> 1:0
constexpr uint32_t kAttnMask = 0xC0;
constexpr uint32_t kPwrMask = 0x03;
constexpr uint32_t kAttnIndicatorPresent = 1u << 3;
constexpr uint32_t kPwrIndicatorPresent = 1u << 4;

uint32_t value_in(const std::map<int32_t, uint32_t>& table, int32_t state) {
  auto it = table.find(state);
  return it == table.end() ? 0 : it->second;
}

}  // namespace

void ZolvaLedManager::add_led_device(uint64_t address, int32_t slot_id) {
  MutexLock lock(slot_mutex);
  LedSlot& slot = slots[address];
  if (slot_id >= 0) slot.slot_id = slot_id;
  uint32_t cap = 0;
  if (query_pcie_capability(address, cap) != 0) {
    spdlog::warn("Failed to query led reg of {}", bdf_to_string(address));
    return;
  }
  slot.pwr_offset = cap + kSlotControlHigh;
  slot.attn_offset = cap + kSlotControlLow;
  slot.pwr_mask = kPwrMask;
  slot.attn_mask = kAttnMask;
  slot.regs_loaded = true;
  const uint32_t caps = read_pci_register(address, cap + kSlotCapabilities, 4);
  const uint32_t both = kAttnIndicatorPresent | kPwrIndicatorPresent;
  slot.supported = (caps & both) == both;
  slot.high_domain = is_high_domain(address);
}

void ZolvaLedManager::set_led_state(uint64_t address, const LedSlot& slot, int32_t pwr,
                                    int32_t attn) {
  spdlog::debug("Set ({}) LED state with {} {}", bdf_to_string(address), led_state_to_string(pwr),
                led_state_to_string(attn));
  uint32_t pwr_value, attn_value;
  if (slot.high_domain) {
    pwr_value = value_in(fixed_values.at(zvapi::LT_PWR), pwr);
    attn_value = value_in(fixed_values.at(zvapi::LT_ATTN), attn);
  } else {
    pwr_value = value_in(pwr_values, pwr);
    attn_value = value_in(attn_values, attn);
  }
  write_pci_register(address, slot.pwr_offset, slot.pwr_mask, pwr_value, 1);
  write_pci_register(address, slot.attn_offset, slot.attn_mask, attn_value, 1);
}

}  // namespace zolva
