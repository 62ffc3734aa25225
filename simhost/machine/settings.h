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
// when it parses (numbers, true, null, "text", {...}), else taken as text. A host.json member
// that no part of simhost reads is refused at every depth: the new document goes through the
// machine's own parsers (the storage devices included) and then `check`, where the caller hands
// in the parsers of the layers above (the kernel driver, the GPU, the BMC). Throws MachineError
// (or HostConfigError naming the member) and changes nothing on a bad key or value.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

namespace simhost {

void set_machine_value(const std::string& dir, const std::string& assignment,
                       const std::function<void(const nlohmann::json& host)>& check = {});

}  // namespace simhost
