// The fault registry: a named point fails `count` times with a Windows error or HRESULT after
// letting `skip` calls through.
//
// Points are names the simulated components agree on: a w32 function ("CreateFileA",
// "RegSetValueExA"), a WMI step ("wmi.ExecQuery"), a command ("command"), and later control
// codes ("ioctl.0x42460"). `match` narrows a fault to calls whose subject (the path, the
// command line, the WMI class, ...) matches a glob; empty matches every call.
// Faults live in state.json, so `zolva-simhost fault add` reaches running processes; the
// registry is consumed under the state lock, so two processes never both take one failure.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace simhost {

class Machine;
class StateStore;

struct Fault {
  std::string point;
  std::string match;               // glob over the call's subject; empty = any
  std::optional<uint32_t> error;   // Windows error number
  std::optional<int32_t> hresult;  // HRESULT (for COM/WMI points)
  int64_t count = 1;               // failures still to give; -1 = every call
  uint64_t skip = 0;               // matching calls still to let through first

  nlohmann::json to_json() const;
  // Throws HostConfigError naming `member` ("faults[0].count") on a malformed entry.
  static Fault from_json(const nlohmann::json& j, const std::string& member);
};

// What a failing call answers: the Windows error and the same failure as an HRESULT.
struct FaultHit {
  uint32_t error;   // for Win32 points (HRESULT_FROM_WIN32 faults give back their code)
  int32_t hresult;  // for COM points (error faults are given as HRESULT_FROM_WIN32)
};

void add_fault(StateStore& state, const Fault& fault);
// Removes the faults of one point, or all when point is empty; returns how many went.
size_t clear_faults(StateStore& state, const std::string& point);
std::vector<Fault> list_faults(const StateStore& state);

// Called by a simulated component at a named point: consumes one matching call and returns the
// failure to give, or nothing. Cheap when no fault names the point (no lock taken). The hit is
// recorded in the journal ("fault"). Never throws: an unreadable state.json gives no fault.
std::optional<FaultHit> hit_fault(const Machine& machine, std::string_view point,
                                  std::string_view subject);

// Glob match of `*` and `?` over the whole text, case-sensitive, no escapes.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace simhost
