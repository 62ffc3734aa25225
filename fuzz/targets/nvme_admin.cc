// NVMe admin replies through the protocol-specific storage queries: the input is the sequence of
// the controller's replies (support/fuzz_input.h), consumed by the identify, log and feature
// decoders and by the device-identity read built on them.
#include "zolvaserver/platform/nvme_admin.h"

#include <cstdint>
#include <memory>
#include <string>

#include "fuzz/support/fuzz_input.h"
#include "w32/files.h"
#include "zolvaserver/platform/nvme_discovery.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zolva::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zolva::fuzz::FuzzInput input(data, size);
  zolva::fuzz::set_replies(&input);
  const std::string path = "\\\\?\\pci#ven_1b36&dev_0010#nvme0";
  auto buf = std::make_unique<uint8_t[]>(4096);
  zolva::WinResult error = 0;
  w32::HANDLE h = zolva::open_nvme_path(path, &error);
  // A few requests per input: a long input is better spent on the replies than on their count.
  for (int n = 0; n < 16 && !input.empty(); ++n) {
    switch (input.byte() % 8) {
      case 0:
        zolva::nvme_identify_controller(h, buf.get());
        break;
      case 1:
        zolva::nvme_identify_namespace(h, 1, buf.get());
        break;
      case 2:
        zolva::nvme_get_smart_log(h, buf.get());
        break;
      case 3: {
        uint32_t value = 0, dw0 = 0;
        zolva::nvme_get_feature(h, zolva::kNvmeFeatureVolatileWriteCache, value, dw0);
        break;
      }
      case 4:
        zolva::nvme_set_feature(h, zolva::kNvmeFeatureVolatileWriteCache, 1);
        break;
      case 5: {
        uint64_t caps = 0;
        zolva::zolva_os_nvme_identify(path, caps);
        break;
      }
      case 6: {
        std::string nqn, model, serial, firmware, transport;
        uint64_t bytes = 0;
        zolva::NVMeCtrlCaps caps;
        zolva::zolva_os_nvme_get_info(path, nqn, model, serial, firmware, bytes, transport, &caps);
        break;
      }
      default: {
        bool enabled = false;
        zolva::zolva_os_nvme_get_feature(path, enabled);
        break;
      }
    }
  }
  w32::CloseHandle(h);
  zolva::fuzz::set_replies(nullptr);
  return 0;
}
