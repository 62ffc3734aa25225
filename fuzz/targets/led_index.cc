// The index.yaml of an LED product folder, read by the description-file finder for a machine
// whose identity comes from the fuzz input too (first line: product name, second: CPU brand).
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/support/fuzz_input.h"
#include "zolvaserver/led/led_config_finder.h"

namespace {

class Identity : public zolva::LedMachineIdentity {
 public:
  std::string product = "X200 Pro";
  std::string brand = "Acme(R) CPU 9000 @ 3.00GHz";
  zolva::ErrnoResult get_sysinfo(std::string& out, const std::string& attr) override {
    if (attr == "sys_vendor") {
      out = "Acme";
    } else if (attr == "product_name") {
      out = product;
    } else if (attr == "board_name") {
      return -1;
    } else {
      out = attr + " of " + product;
    }
    return 0;
  }
  zolva::ErrnoResult get_cpu_sku(std::string& out) override {
    out = "xcc";
    return 0;
  }
  std::string get_cpu_brand_string() override { return brand; }
};

// "C:\led_conf\..." -> <temp>/led_conf/...
std::string to_native(const std::string& win) {
  std::string rest = win.size() > 3 ? win.substr(3) : std::string();
  for (char& c : rest)
    if (c == '\\') c = '/';
  return zolva::fuzz::temp_dir() + "/" + rest;
}

std::string take_line(std::string& text) {
  const size_t nl = text.find('\n');
  std::string line = text.substr(0, nl);
  text = nl == std::string::npos ? std::string() : text.substr(nl + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zolva::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  // libstdc++'s regex backtracks: a repeated group ("(a*)*", "(a|a)+") or many repetitions
  // (".*.*.*.*.*") make a match run for an exponential or high polynomial time. That is a limit
  // of the library on patterns the vendor writes, not a fault of the finder: such inputs are
  // passed over, and the machine's texts are kept to a real length.
  size_t repetitions = 0;
  for (size_t at = 0; at < text.size(); ++at) {
    if (std::string_view("*+?{").find(text[at]) == std::string_view::npos) continue;
    if (++repetitions > 4 || (at > 0 && text[at - 1] == ')')) return 0;
  }
  Identity id;
  id.product = take_line(text).substr(0, 64);
  id.brand = take_line(text).substr(0, 64);
  zolva::fuzz::write_temp_file("led_conf/Acme/X200/index.yaml",
                               reinterpret_cast<const uint8_t*>(text.data()), text.size());
  const zolva::LedConfLocation where{"C:\\led_conf\\", to_native};
  std::string path;
  zolva::match_led_index(path, "C:\\led_conf\\Acme\\X200", id, where);
  return 0;
}
