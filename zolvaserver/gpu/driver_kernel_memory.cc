/*
 * Passes each KernelMemory request on to the matching ioctl on the kernel handle, with arguments
 * and results unchanged.
 */
#include "zolvaserver/gpu/driver_kernel_memory.h"

#include "zolvaserver/platform/kernel_ioctl.h"
#include "zolvaserver/platform/zolva_handle.h"

namespace zolva {
namespace {

class DriverKernelMemory final : public KernelMemory {
 public:
  // The shared reference keeps the handle object alive for as long as a device or DMA space still
  // has memory to unmap through it.
  explicit DriverKernelMemory(std::shared_ptr<ZolvaHandle> h) : h_(std::move(h)) {}
  ErrnoResult get_dma_pool(unsigned char* buffer) override {
    return ioctl_get_dma_pool(h_, buffer);
  }
  ErrnoResult get_prealloc_mem(unsigned char* buffer) override {
    return ioctl_get_prealloc_mem(h_, buffer);
  }
  std::uint64_t host_mem_map(std::uint64_t physical, std::uint64_t length) override {
    return ioctl_host_mem_map(h_, physical, length);
  }
  void host_mem_unmap(std::uint64_t physical, std::uint64_t host, std::uint64_t length) override {
    ioctl_host_mem_unmap(h_, physical, host, length);
  }

 private:
  std::shared_ptr<ZolvaHandle> h_;
};

}  // namespace

std::shared_ptr<KernelMemory> make_driver_kernel_memory(std::shared_ptr<ZolvaHandle> handle) {
  // Without a handle the caller gets nullptr, not an object whose requests have no driver behind
  // them.
  if (!handle) return nullptr;
  return std::make_shared<DriverKernelMemory>(std::move(handle));
}

}  // namespace zolva
