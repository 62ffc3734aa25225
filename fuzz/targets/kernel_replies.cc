// The kernel driver's reply records: the input is the sequence of the driver's replies
// (support/fuzz_input.h) to the service's queries, and the DMA pool description check over the
// input as a pool description.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/support/fuzz_input.h"
#include "zolvaserver/gpu/dma_space.h"
#include "zolvaserver/platform/kernel_ioctl.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zolva::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::vector<unsigned char> pool(zolva::kDmaPoolInfoSize);
    std::memcpy(pool.data(), data, std::min(size, pool.size()));
    zolva::check_pool_info(pool.data());
  }
  zolva::fuzz::FuzzInput input(data, size);
  zolva::fuzz::set_replies(&input);
  auto handle = std::make_shared<zolva::ZolvaWinHandle>(nullptr);
  const zolva::KernelHandle h = handle;
  std::vector<unsigned char> buffer(zolva::kPreallocMemTableSize);
  // A few requests per input: a long input is better spent on the replies than on their count.
  for (int n = 0; n < 16 && !input.empty(); ++n) {
    switch (input.byte() % 7) {
      case 0: {
        std::string text;
        zolva::ioctl_get_version(h, text);
        break;
      }
      case 1: {
        zolva::NvmeQueryInfo info{};
        std::strcpy(info.nqn, "nqn.2014-08.org.nvmexpress:uuid:0000");
        zolva::ioctl_pci_nvme_query_info(h, &info);
        break;
      }
      case 2:
        zolva::ioctl_alloc_id(h);
        break;
      case 3:
        zolva::ioctl_get_cpu_nr(h);
        break;
      case 4:
        zolva::ioctl_host_mem_map(h, 0x100000, 4096);
        break;
      case 5:
        zolva::ioctl_get_dma_pool(h, buffer.data());
        zolva::check_pool_info(buffer.data());
        break;
      default:
        zolva::ioctl_get_prealloc_mem(h, buffer.data());
        break;
    }
  }
  zolva::fuzz::set_replies(nullptr);
  return 0;
}
