// The kernel driver's memory requests issued on the kernel handle (the production KernelMemory).
#pragma once

#include <memory>

#include "zolvaserver/gpu/kernel_memory.h"

namespace zolva {

class ZolvaHandle;

std::shared_ptr<KernelMemory> make_driver_kernel_memory(std::shared_ptr<ZolvaHandle> handle);

}  // namespace zolva
