#include "zolvaserver/led/ipmi_transport.h"

#include <spdlog/spdlog.h>

#include "simhost/bmc/bmc.h"
#include "simhost/machine/machine.h"
#include "zolvaserver/led/ipmi_dev_transport.h"
#include "zolvaserver/led/ipmi_simhost_transport.h"

namespace zolva {
namespace {

std::unique_ptr<IpmiTransport>& slot() {
  static std::unique_ptr<IpmiTransport> transport;
  return transport;
}

}  // namespace

std::mutex& ipmi_mutex() {
  static std::mutex m;
  return m;
}

IpmiTransport& ipmi_transport() {
  auto& t = slot();
  if (!t) t = make_platform_ipmi_transport();
  return *t;
}

void set_ipmi_transport(std::unique_ptr<IpmiTransport> transport) {
  std::lock_guard<std::mutex> lock(ipmi_mutex());
  slot() = std::move(transport);
}

std::unique_ptr<IpmiTransport> make_platform_ipmi_transport() {
  try {
    auto machine = simhost::Machine::current();
    if (auto bmc = simhost::Bmc::of(machine); bmc && bmc->config().transport == "device")
      return std::make_unique<IpmiDevTransport>(bmc->config().device_path);
  } catch (const std::exception& e) {
    spdlog::debug("IPMI: {}", e.what());
  }
  return std::make_unique<IpmiSimhostTransport>();
}

}  // namespace zolva
