// Disk identity: the SCSI device-identifier reply and its designators, the device descriptor's
// product text and the length reply, as the service reads them for a disk (the input is the
// sequence of replies, support/fuzz_input.h), and the designator choice over the whole input.
#include <cstdint>
#include <string>

#include "fuzz/support/fuzz_input.h"
#include "w32/files.h"
#include "zolvaserver/platform/disk_enum.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zolva::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string wwid;
  zolva::choose_wwid(data, size, wwid);

  zolva::fuzz::FuzzInput input(data, size);
  zolva::fuzz::set_replies(&input);
  const std::string path = "\\\\?\\scsi#disk&ven_acme&prod_x1#4&1&0&000000#{53f56307}";
  // A few requests per input: a long input is better spent on the replies than on their count.
  for (int n = 0; n < 16 && !input.empty(); ++n) {
    std::string identity, model;
    uint64_t bytes = 0;
    int32_t kind = 0;
    w32::HANDLE h = w32::CreateFileA(path.c_str(), 0, 0, nullptr, 0, 0, nullptr);
    switch (input.byte() % 4) {
      case 0:
        zolva::scsi_get_dev_wwid(h, identity);
        break;
      case 1:
        zolva::scsi_get_dev_model(h, model);
        break;
      case 2:
        zolva::scsi_get_dev_size(h, bytes);
        break;
      default:
        zolva::get_disk_identity(path, identity, kind);
        break;
    }
    w32::CloseHandle(h);
  }
  zolva::fuzz::set_replies(nullptr);
  return 0;
}
