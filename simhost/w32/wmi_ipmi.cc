/*
 * Turns a WMI method call on the IPMI class into one BMC request and its answer back into WMI
 * out-parameters. Values travel as JSON: the in-parameters are checked and narrowed into a
 * BmcRequest, which goes either to a device or to the simulated BMC, and the BmcAnswer becomes a
 * JSON object with a matching map of VARIANT types. A method call looks the instance up again
 * through the same function that lists instances, so both agree on whether the BMC is there.
 */
#include "simhost/w32/wmi_ipmi.h"

#include <cerrno>

#include "simhost/bmc/bmc.h"
#include "simhost/bmc/ipmi_device.h"
#include "simhost/machine/faults.h"
#include "simhost/w32/path_map.h"
#include "w32/errors.h"
#include "w32/wmi.h"

namespace w32::detail {
namespace {

using nlohmann::json;

constexpr const char* kInstanceName = "ROOT\\SYSTEM\\0001_0";
constexpr const char* kRequestResponse = "RequestResponse";

// The instance's relative path, with the backslashes of the key escaped as object paths do.
std::string instance_path() {
  // Each backslash is doubled: ROOT\SYSTEM\0001_0 becomes ROOT\\SYSTEM\\0001_0 inside the quotes.
  std::string key;
  for (const char* c = kInstanceName; *c; ++c) {
    if (*c == '\\') key += '\\';
    key += *c;
  }
  return std::string(kIpmiClass) + ".InstanceName=\"" + key + "\"";
}

// A byte parameter; false when it is missing or out of range.
bool byte_param(const json& in, const char* name, uint8_t* out) {
  if (!in.contains(name) || !in[name].is_number_integer()) return false;
  // Read wide before the range check, so that 256 or -1 is refused instead of wrapping into a
  // byte.
  const int64_t v = in[name].get<int64_t>();
  if (v < 0 || v > 0xFF) return false;
  *out = static_cast<uint8_t>(v);
  return true;
}

}  // namespace

bool has_bmc(const simhost::Machine& m) {
  const json& raw = m.host().raw;
  return raw.is_object() && raw.contains("bmc");
}

std::vector<json> ipmi_instances(const simhost::Machine& m) {
  // A machine without a BMC never consults the fault point. A hit here also makes ipmi_exec_method
  // answer WBEM_E_NOT_FOUND.
  if (!has_bmc(m) || simhost::hit_fault(m, "bmc.open", "")) return {};
  return {json{{"InstanceName", kInstanceName},
               {"BMCAddress", 0x20},
               {"Active", true},
               {"__RELPATH", instance_path()}}};
}

std::optional<WmiTypes> ipmi_method_params(const std::string& method) {
  if (!iequal(method, kRequestResponse)) return std::nullopt;
  return WmiTypes{{"Command", VT_UI1},         {"Lun", VT_UI1},
                  {"NetworkFunction", VT_UI1}, {"ResponderAddress", VT_UI1},
                  {"RequestDataSize", VT_I4},  {"RequestData", VT_ARRAY | VT_UI1}};
}

HRESULT ipmi_exec_method(const std::shared_ptr<const simhost::Machine>& m, const std::string& path,
                         const std::string& method, const json& in, json* out, WmiTypes* types) {
  if (!iequal(method, kRequestResponse)) return WBEM_E_INVALID_METHOD;
  const auto instances = ipmi_instances(*m);
  if (instances.empty() || !iequal(path, instances[0]["__RELPATH"].get<std::string>()))
    return WBEM_E_NOT_FOUND;

  simhost::BmcRequest r;
  if (!byte_param(in, "NetworkFunction", &r.netfn) || !byte_param(in, "Command", &r.cmd) ||
      !byte_param(in, "Lun", &r.lun) || !byte_param(in, "ResponderAddress", &r.responder))
    return WBEM_E_INVALID_PARAMETER;
  // The size says how many bytes of the array are sent; it may not pass the array.
  const json size = in.value("RequestDataSize", json());
  const json data = in.value("RequestData", json::array());
  if (!size.is_number_integer() || !(data.is_array() || data.is_null()))
    return WBEM_E_INVALID_PARAMETER;
  const int64_t n = size.get<int64_t>();
  // With two bytes in the array, sizes 0 to 2 pass and 3 is refused; a null array goes only with
  // size 0.
  if (n < 0 || (n > 0 && (data.is_null() || n > static_cast<int64_t>(data.size()))))
    return WBEM_E_INVALID_PARAMETER;
  for (int64_t i = 0; i < n; ++i) r.data.push_back(data[static_cast<size_t>(i)].get<uint8_t>());

  simhost::BmcAnswer a;
  try {
    auto bmc = simhost::Bmc::of(m);
    if (!bmc) return WBEM_E_NOT_FOUND;
    if (bmc->config().transport == "device") {
      // The device reports failure as a negative errno; its timeout gets the same HRESULT as an
      // undelivered answer below.
      const int rc = simhost::ipmi_device_request(bmc->config().device_path, r, &a);
      if (rc == -ETIMEDOUT) return HRESULT_FROM_WIN32(ERROR_SEM_TIMEOUT);
      if (rc < 0) return WBEM_E_FAILED;
    } else {
      a = bmc->handle(r);
    }
  } catch (const std::exception&) {
    return WBEM_E_FAILED;
  }
  if (!a.delivered) return HRESULT_FROM_WIN32(ERROR_SEM_TIMEOUT);
  // The completion code leads the array and is counted in ResponseDataSize: code 0 with data 0A 0B
  // gives 00 0A 0B and size 3.
  json bytes = json::array({a.ccode});
  for (uint8_t b : a.data) bytes.push_back(b);
  *out = {{"CompletionCode", a.ccode},
          {"ResponseDataSize", static_cast<int64_t>(bytes.size())},
          {"ResponseData", bytes}};
  *types = {
      {"CompletionCode", VT_UI1}, {"ResponseDataSize", VT_I4}, {"ResponseData", VT_ARRAY | VT_UI1}};
  return WBEM_S_NO_ERROR;
}

}  // namespace w32::detail
