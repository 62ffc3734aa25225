/*
 * Builds the module in one pass: symbols with their sizes first, then the f81 kernel and the queue
 * kernels, which receive the shared control. A caller that wants to drive the kernels keeps its
 * own reference to that control.
 */
#include "simhost/gpu/gpu_queue_module.h"

#include "simhost/gpu/f81.h"
#include "simhost/gpu/queue_kernels.h"

namespace simhost::gpu {

Module make_gpu_queue_module() {
  return make_gpu_queue_module(std::make_shared<QueueKernelControl>());
}

Module make_gpu_queue_module(std::shared_ptr<QueueKernelControl> control) {
  Module m;
  m.add_symbol("dma_pool", sym::kDmaPool);
  m.add_symbol("addr_offs", sym::kAddrOffs);
  m.add_symbol("nvme_qps", sym::kNvmeQps);
  m.add_symbol("kern_paddr_tbls", sym::kPaddrTbls);
  // Both address tables take their size from one constant, so changing it resizes the two
  // together.
  m.add_symbol("gpu_paddr_tbls", sym::kPaddrTbls);
  for (const char* name : {"bar1_paddr_base", "bar1_gaddr_base", "bar1_page_nr", "bar1_paddr_tbl",
                           "bar1_gaddr_pdprp", "bar1_gaddr_pdp2p"}) {
    m.add_symbol(name, sym::kBar1Word);
  }
  m.add_symbol("bar1_counter_pages", sym::kBar1CounterPages);
  // Sizes are in bytes: 8 for these two words, 4 for the length and the counters below.
  m.add_symbol("globalPrintfBuffer", 8);
  m.add_symbol("printfBufferPtr", 8);
  m.add_symbol("printfBufferLength", 4);
  m.add_symbol("cc_event_nr", 4);
  m.add_symbol("cc_event_list", sym::kCcEventList);
  m.add_symbol("raid_pool_used", 4);
  m.add_symbol("raid_cmd_pool", sym::kRaidCmdPool);
  m.add_symbol("pjob_pool", sym::kPjobPool);
  m.add_kernel(f81_kernel());
  add_queue_kernels(m, std::move(control));
  return m;
}

}  // namespace simhost::gpu
