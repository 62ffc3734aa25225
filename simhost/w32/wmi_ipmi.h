// The WMI IPMI provider of a simulated machine: the class Microsoft_IPMI of ROOT\WMI, answered
// by the machine's BMC (simhost/bmc). Used by the simulated WMI backend only.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "simhost/machine/machine.h"
#include "w32/types.h"

namespace w32::detail {

inline constexpr const char* kIpmiNamespace = "ROOT\\WMI";
inline constexpr const char* kIpmiClass = "Microsoft_IPMI";

// Property or parameter name -> VARIANT type.
using WmiTypes = std::map<std::string, uint16_t>;

// True when host.json has a "bmc" member (the provider, and so ROOT\WMI, exists).
bool has_bmc(const simhost::Machine& m);

// The instances of the class: one (InstanceName, BMCAddress 0x20, Active, __RELPATH) when the
// machine has a BMC and no fault hits point "bmc.open"; none otherwise.
std::vector<nlohmann::json> ipmi_instances(const simhost::Machine& m);

// The in-parameters of a method of the class, or nothing for a method it lacks.
std::optional<WmiTypes> ipmi_method_params(const std::string& method);

// Runs a method on the instance at path with the in-parameter values in_params (by the names
// ipmi_method_params gives; missing ones are null). RequestResponse sends one raw request to the
// BMC; its out-parameters are CompletionCode, ResponseDataSize and ResponseData (the completion
// code followed by the answer's data bytes, as the driver returns the response).
HRESULT ipmi_exec_method(const std::shared_ptr<const simhost::Machine>& m, const std::string& path,
                         const std::string& method, const nlohmann::json& in_params,
                         nlohmann::json* out_params, WmiTypes* out_types);

}  // namespace w32::detail
