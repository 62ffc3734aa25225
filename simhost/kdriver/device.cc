// The control device "\\.\ZolvaCtl" (also reached by its interface path): registered with
// the w32 layer's CreateFile at static initialisation. An object of the simulated platform
// (simhost_kdriver_device), so every program that links the platform has it.
#include <strings.h>

#include <memory>

#include "simhost/kdriver/driver.h"
#include "simhost/machine/devices.h"
#include "simhost/w32/driver_install_hooks.h"
#include "simhost/w32/internal.h"
#include "w32/device_io.h"

namespace simhost::kdriver {
namespace {

class ControlHandle final : public w32::detail::Object, public w32::detail::ControlTarget {
 public:
  ControlHandle(std::shared_ptr<Driver> driver, bool overlapped)
      : driver_(std::move(driver)), overlapped_(overlapped) {}
  const char* kind() const override { return "kdriver"; }
  // Handle notifications on this handle receive the driver's custom events.
  std::string device_name() const override { return kDeviceName; }
  w32::DWORD control(const w32::detail::ControlRequest& req, w32::DWORD* returned) override {
    return driver_->control(req, returned);
  }
  bool completes_later(w32::DWORD) const override { return driver_->pending_path(); }
  bool opened_overlapped() const override { return overlapped_; }

 private:
  std::shared_ptr<Driver> driver_;
  bool overlapped_;
};

bool names_driver(const std::string& name) {
  // name is what follows "\\.\" or "\\?\".
  const std::string iface = std::string(kInterfacePath).substr(4);
  return strcasecmp(name.c_str(), kDeviceName) == 0 || strcasecmp(name.c_str(), iface.c_str()) == 0;
}

const bool registered = [] {
  w32::detail::register_device_opener([](const w32::detail::DeviceOpen& req, w32::DWORD* error)
                                          -> std::shared_ptr<w32::detail::Object> {
    if (!names_driver(req.name)) {
      *error = w32::ERROR_FILE_NOT_FOUND;
      return nullptr;
    }
    if (req.disposition != w32::OPEN_EXISTING) {
      *error = w32::ERROR_INVALID_PARAMETER;
      return nullptr;
    }
    uint32_t why = 0;
    auto driver = Driver::open(&why);
    if (!driver) {
      *error = why;
      return nullptr;
    }
    return std::make_shared<ControlHandle>(driver, (req.flags & w32::FILE_FLAG_OVERLAPPED) != 0);
  });
  // Once a controller is ours, the driver starts it and tells the service: event 0.
  w32::detail::register_driver_install_hook(
      [](const Machine& m, uint32_t controller, bool product) {
        if (!product) return;
        auto c = list_nvme_controllers(m).at(controller);
        post_driver_event(
            m, 0,
            controller_nqn(c.config.subnqn, c.config.version, c.config.vendor_id,
                           c.config.subsystem_vendor_id, c.config.serial, c.config.model));
      });
  return true;
}();

}  // namespace
}  // namespace simhost::kdriver
