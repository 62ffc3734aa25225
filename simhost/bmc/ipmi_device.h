#pragma once

#include <string>

#include "simhost/bmc/bmc.h"

namespace simhost {

// One raw request through the Linux kernel's IPMI interface (host.json "bmc" with
// "transport": "device"): the machine's WMI IPMI provider then forwards to a real BMC, as the
// Windows provider forwards to its IPMI driver. The system interface addresses the BMC
// (responder 0x20 on bus 0), IPMB addressing on channel `bus` any other responder. The device
// is opened for the request and closed after it. 0 with the answer filled in, or a negated
// errno (-ENOENT: no such device, -ETIMEDOUT: no answer within timeout_ms).
int ipmi_device_request(const std::string& device_path, const BmcRequest& request,
                        BmcAnswer* answer, int timeout_ms = 5000);

}  // namespace simhost
