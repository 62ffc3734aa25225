// The LED code's view of the platform: the machine identity and the install folder's
// led_conf, through the platform layer.
#include "w32/files.h"
#include "zolvaserver/led/led_config_finder.h"
#include "zolvaserver/platform/cpu_sku.h"
#include "zolvaserver/platform/paths.h"
#include "zolvaserver/platform/sysinfo.h"

namespace zolva {
namespace {

class PlatformIdentity : public LedMachineIdentity {
 public:
  ErrnoResult get_sysinfo(std::string& out, const std::string& attr) override {
    return zolva::get_sysinfo(out, attr);
  }
  ErrnoResult get_cpu_sku(std::string& out) override { return zolva::get_cpu_sku(out); }
  std::string get_cpu_brand_string() override { return zolva::get_cpu_brand_string(); }
};

std::string native(const std::string& windows_path) {
  return w32::native_path(windows_path);
}

}  // namespace

LedMachineIdentity& platform_machine_identity() {
  static PlatformIdentity identity;
  return identity;
}

LedConfLocation platform_led_conf_location() {
  return {get_led_conf_dir(), native};
}

}  // namespace zolva
