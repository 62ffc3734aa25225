#pragma once

#include <cstdint>
#include <string>

#include "zolvaapi.pb.h"
#include "zolvaserver/led/pci_address.h"

namespace zolva {

// What the manager knows of one registered slot address (its port's indicator registers).
struct LedSlot {
  int32_t slot_id = -1;      // slot number; -1 when none
  bool regs_loaded = false;  // the PCI Express capability was found; the four fields are set
  uint32_t pwr_offset = 0;   // config-space byte of the power indicator control
  uint32_t attn_offset = 0;  // config-space byte of the attention indicator control
  uint32_t pwr_mask = 0;     // power indicator bits in that byte
  uint32_t attn_mask = 0;    // attention indicator bits in that byte
  bool high_domain = false;  // domain bit 16 set: built-in values and patterns only
  bool supported = false;    // the port has both an attention and a power indicator
};

// One 125 ms step of a special pattern: the indicator that shows the state (the other one is
// off during the tick).
struct LedTick {
  zvapi::LedType type = zvapi::LT_PWR;
  zvapi::LedState state = zvapi::LS_OFF;
};

// A drive's LED as the drive hands it to the manager for one request.
struct PdLedTarget {
  uint64_t slot_address = kNoSlotAddress;  // port serving the drive's slot; low 32 bits all
                                           // ones when the drive has no slot address
  uint64_t device_address = 0;             // the drive's own PCI function
  std::string device_path;                 // the drive's device interface path
  uint32_t state = 0;                      // PhysicalDriveState
};
using LedTarget = PdLedTarget;

}  // namespace zolva
