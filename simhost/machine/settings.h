// `zolva-simhost set KEY=VALUE`: changing a machine by hand.
//
//   registry.<key>\<value name>=V  a registry value in state.json
//                                  ("registry.HKLM\SYSTEM\...\HwSchMode=0"); a number is
//                                  REG_DWORD, a text REG_SZ, a JSON object {"type","data"}
//                                  any type, null deletes the value
//   state.<a>.<b>=V                a member of state.json
//   <a>.<b>=V                      a member of host.json ("cpu.brand=...",
//                                  "wmi.steps.Get=0x80041002"); the result must still be a valid
//                                  host.json
// Path segments are object keys, or list indexes where the member is a list. V is read as JSON
// when it parses (numbers, true, null, "text", {...}), else taken as text. Throws MachineError (or
// HostConfigError naming the member) and changes nothing on a bad key or value.
#pragma once

#include <string>

namespace simhost {

void set_machine_value(const std::string& dir, const std::string& assignment);

}  // namespace simhost
