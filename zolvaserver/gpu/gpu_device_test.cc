// GPU device set-up, the host-memory registry, the driver-model switch, clocks and the
// consistency-check event list, on the emulated GPU.
#include "zolvaserver/gpu/gpu_device.h"

#include <gtest/gtest.h>

#include "zolvaserver/gpu/testing/engine_test_util.h"
#include "zolvaserver/gpu/testing/fake_kernel_memory_test_util.h"
#include "zolvaserver/platform/testing/log_capture_test_util.h"

namespace zolva {
namespace {

using testing::EmulatedGpu;
using testing::FakeKernelMemory;
using testing::LogCapture;

// Each call gives a separate fake. Tests that allocate from it or check its maps keep their own
// pointer to it; the others hand the only one to create.
std::shared_ptr<FakeKernelMemory> kmem() {
  return std::make_shared<FakeKernelMemory>(64ull << 20);
}

TEST(GpuDevice, CreateConfiguresTheDevice) {
  simhost::gpu::GpuConfig c = testing::small_gpu_config();
  // Starting in mode 0 means that the 3 checked below (exclusive process) can only have been set
  // by create.
  c.devices[0].compute_mode = 0;
  // These values show the text format: 0x1 is padded to "0001", 0xa to "0a", and 0x1f comes out as
  // lower-case "1f".
  c.devices[0].pci_domain = 0x1;
  c.devices[0].pci_bus = 0xa;
  c.devices[0].pci_device = 0x1f;
  EmulatedGpu g(c);
  LogCapture log;
  auto dev = GPUDevice::create(kmem(), 0);
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->pci_text(), "0001:0a:1f.0");
  EXPECT_TRUE(log.has("[info] GPU PCI Device: 0001:0a:1f.0"));
  EXPECT_TRUE(log.has("[info] GPU BAR1 support: false"));
  EXPECT_EQ(dev->uuid(), "GPU-7a6f6c76-0000-4000-8000-000000000001");
  EXPECT_EQ(g.emu.persistent_state(0).compute_mode, 3);
  EXPECT_EQ(g.emu.primary_ctx_refs(0), 1);
  // The count comes from a free function, not from the device object, since primary_block_count
  // works from it: 20 gives 20 - 4 = 16 primary blocks, which is also the cap.
  EXPECT_EQ(gpu_multiprocessor_count(), 20);
  size_t stack = 0;
  ASSERT_EQ(g.emu.cudaDeviceGetLimit(&stack, gpu::cudaLimitStackSize), gpu::cudaSuccess);
  EXPECT_EQ(stack, 4096u);
  EXPECT_FALSE(dev->bar1_support());
  // This is the last owner, so the destructor runs here and must drop the one context reference
  // that create took.
  dev.reset();
  EXPECT_EQ(g.emu.primary_ctx_refs(0), 0);
}

// Each row is one emulated GPU, with the verdict and a log line it must produce. The
// multiprocessor limit is tried on both sides: 5 leaves 5 - 4 = 1 primary block and passes, while
// 4 leaves none and is refused. The last two rows offer peer-to-peer tokens and are still
// accepted, but without BAR1 support.
TEST(GpuDevice, RefusalRules) {
  struct Case {
    int major, minor, sms;
    int driver_version;
    bool p2p;
    bool ok;
    // Text to look for in the log; it may be just a part of a line, as "GPU PCI Device" is.
    const char* line;
  } cases[] = {
      {8, 6, 20, 12020, false, true, "[info] GPU BAR1 support: false"},
      {12, 0, 20, 12020, false, true, "GPU PCI Device"},
      {6, 1, 20, 12020, false, true, "GPU PCI Device"},
      {9, 0, 20, 12020, false, false, "[error] Unsupported compute capability: 9.0"},
      {10, 0, 20, 12020, false, false, "[error] Unsupported compute capability: 10.0"},
      {8, 6, 4, 12020, false, false, "[error] GPU has 4 multiprocessors, at least 5 are needed"},
      {8, 6, 5, 12020, false, true, "GPU PCI Device"},
      {8, 6, 20, 11039, true, true, "[info] Driver have page release bug: 11039"},
      {8, 6, 20, 12020, true, true, "[warning] Failed to setup bar1 support, disable bar1 support"},
  };
  for (const Case& k : cases) {
    simhost::gpu::GpuConfig c = testing::small_gpu_config();
    c.devices[0].cc_major = k.major;
    c.devices[0].cc_minor = k.minor;
    c.devices[0].multiprocessors = k.sms;
    c.devices[0].p2p_tokens = k.p2p;
    c.driver_version = k.driver_version;
    // The emulator is declared before the device so that it is destroyed after it; the device's
    // destructor still needs it to release the context.
    EmulatedGpu g(c);
    LogCapture log;
    auto dev = GPUDevice::create(kmem(), 0);
    EXPECT_EQ(dev != nullptr, k.ok) << k.line;
    EXPECT_TRUE(log.has(k.line)) << log.text();
    // Only a refusal must leave no context reference at this point. An accepted device holds its
    // own until the end of the loop body.
    if (!k.ok) {
      EXPECT_EQ(g.emu.primary_ctx_refs(0), 0) << k.line;
    }
    if (dev) {
      EXPECT_FALSE(dev->bar1_support());
    }
  }
}

// One set-up call fails in each row. Wherever create stops, it must return null, log the cause and
// leave no reference on the primary context, including when the failing step comes after the
// retain.
TEST(GpuDevice, FailuresOfTheSetUpSteps) {
  struct Case {
    const char* call;
    // The code belongs to the API of the failing call: 6 is NVML's "not found", while 13 is CUDA's
    // invalid symbol, whose error text ends the last expected line.
    int error;
    const char* line;
  } cases[] = {
      {"cudaSetDevice", 101, "[error] Failed to set current CUDA device"},
      {"cudaSetDeviceFlags", 708, "[error] Failed to set device flag: 708"},
      {"cuDevicePrimaryCtxRetain", 101, "[error] Failed to retain primary context"},
      {"nvmlDeviceGetHandleByUUID", 6, "[error] Failed to get NVML Device"},
      {"cudaDeviceGetLimit", 1, "[error] Unable to get Stack Size"},
      {"cudaGetSymbolAddress", 13,
       "[error] Unable to get symbol address of cc_event_nr, invalid device symbol"},
  };
  for (const Case& k : cases) {
    EmulatedGpu g;
    g.emu.add_fault({k.call, "", 1, 1, k.error});
    LogCapture log;
    EXPECT_FALSE(GPUDevice::create(kmem(), 0)) << k.call;
    EXPECT_TRUE(log.has(k.line)) << log.text();
    EXPECT_EQ(g.emu.primary_ctx_refs(0), 0) << k.call;
  }
  // The compute mode cannot change under WDDM: noted, set-up goes on.
  simhost::gpu::GpuConfig c = testing::small_gpu_config();
  // Both the running and the pending model are WDDM. No fault is injected here; the emulator
  // itself turns down the compute-mode change.
  c.devices[0].tcc = c.devices[0].pending_tcc = false;
  c.devices[0].compute_mode = 0;
  EmulatedGpu g(c);
  LogCapture log;
  EXPECT_TRUE(GPUDevice::create(kmem(), 0));
  EXPECT_TRUE(log.has("[info] Failed to set Exclusive Process Compute Mode"));
}

// set_tcc_mode is static and needs no GPUDevice, so only the emulator is set up here.
TEST(GpuDevice, TccSwitchAndRebootPending) {
  {
    EmulatedGpu g;  // TCC already
    // Set to the opposite of the expected answer, so the check fails if the call leaves the flag
    // untouched.
    bool reboot = true;
    EXPECT_TRUE(GPUDevice::set_tcc_mode(0, reboot));
    EXPECT_FALSE(reboot);
  }
  simhost::gpu::GpuConfig c = testing::small_gpu_config();
  c.devices[0].tcc = c.devices[0].pending_tcc = false;
  EmulatedGpu g(c);
  LogCapture log;
  bool reboot = false;
  EXPECT_TRUE(GPUDevice::set_tcc_mode(0, reboot));
  EXPECT_TRUE(reboot);
  EXPECT_TRUE(log.has("[debug] Current not run at TCC mode."));
  EXPECT_TRUE(log.has("[info] Set TCC mode success, Please rebbot OS."));
  // The switch changes only the pending model; the running one stays WDDM until the reboot.
  EXPECT_FALSE(g.emu.persistent_state(0).tcc);
  EXPECT_TRUE(g.emu.persistent_state(0).pending_tcc);
  // TCC is already pending here, yet the next call reaches this fault, so the decision to switch
  // rests on the running model. The flag is still true from the call before, and the failure must
  // set it back to false.
  g.emu.add_fault({"nvmlDeviceSetDriverModel", "", 1, 1, 4});
  EXPECT_FALSE(GPUDevice::set_tcc_mode(0, reboot));
  EXPECT_FALSE(reboot);
  EXPECT_TRUE(log.has("[error] Failed to set TCC Mode."));
  g.emu.add_fault({"nvmlDeviceGetDriverModel", "", 1, 1, 3});
  EXPECT_FALSE(GPUDevice::set_tcc_mode(0, reboot));
  EXPECT_TRUE(log.has("[error] Failed to Get DriverModel!"));
}

TEST(GpuDevice, MappingRegistry) {
  EmulatedGpu g;
  auto km = kmem();
  auto dev = GPUDevice::create(km, 0);
  ASSERT_TRUE(dev);
  LogCapture log;
  // Two ranges, so the open-map count can be followed: 2 while the unmap of `regs` is only queued,
  // 1 after the flush, and 0 once `a` is unmapped.
  const std::uint64_t a = km->alloc(16384), regs = km->alloc(8192);
  const DmaRecord r = dev->map_host_memory(a, 16384, true);
  ASSERT_TRUE(r.mapped());
  EXPECT_EQ(r.physical, a);
  EXPECT_EQ(r.host, reinterpret_cast<std::uint64_t>(km->host_of(a)));
  EXPECT_NE(r.device, r.host);
  unsigned flags = 0;
  ASSERT_EQ(g.emu.cudaHostGetFlags(&flags, reinterpret_cast<void*>(r.host)), gpu::cudaSuccess);
  // Bits 1 and 2 are CUDA's portable and mapped flags: the memory counts as registered for every
  // context and has a device address.
  EXPECT_EQ(flags & 3u, 3u);

  // Same address, same length: the first record, and a queued unmap is cancelled.
  dev->queue_unmap(a, 16384);
  EXPECT_TRUE(log.has("queued for unmapping"));
  EXPECT_EQ(dev->map_host_memory(a, 16384, true), r);
  EXPECT_TRUE(log.has("already mapped"));
  // Had the mapping call not cancelled the queued unmap, this flush would remove the range and the
  // count below would be 0.
  dev->flush_unmap_queue();
  EXPECT_EQ(dev->mapped_count(), 1u);
  // Another length: all zero, the first mapping kept.
  EXPECT_EQ(dev->map_host_memory(a, 4096, true), DmaRecord{});
  EXPECT_TRUE(log.has("already mapped with different len 16384"));

  // Register space of 8192 bytes: the second page only; unmapped as the driver mapped it.
  const DmaRecord d = dev->map_host_memory(regs, 8192, false);
  ASSERT_TRUE(d.mapped());
  EXPECT_EQ(d.physical, regs);
  // The record's host address starts one page in, but `physical` stays the start of the whole
  // range, because that is the key under which later calls find it.
  EXPECT_EQ(d.host, reinterpret_cast<std::uint64_t>(km->host_of(regs)) + 4096);
  ASSERT_EQ(g.emu.cudaHostGetFlags(&flags, reinterpret_cast<void*>(d.host)), gpu::cudaSuccess);
  EXPECT_TRUE(flags & gpu::cudaHostRegisterIoMemory);
  dev->queue_unmap(regs, 8192);
  EXPECT_EQ(km->open_maps(), 2u);
  dev->flush_unmap_queue();
  EXPECT_EQ(km->open_maps(), 1u);
  // The range was registered from host + 4096, but the driver must get back its own address and
  // all 8192 bytes. That is why Range keeps mapped_host and mapped_length apart from host and
  // length.
  EXPECT_TRUE(km->bad_unmaps.empty());

  dev->queue_unmap(0x1234000, 4096);
  EXPECT_TRUE(log.has("[error] Physical address not mapped"));
  EXPECT_EQ(dev->queued_count(), 0u);
  dev->flush_unmap_queue();  // empty: nothing
  // This path takes effect at once, without a flush, and must end both the GPU registration and
  // the driver mapping. Repeating it below for the same range changes nothing.
  dev->unmap_host_memory(a, 16384);
  EXPECT_EQ(km->open_maps(), 0u);
  EXPECT_EQ(g.emu.registration_count(), 0u);
  dev->unmap_host_memory(a, 16384);
  EXPECT_EQ(dev->mapped_count(), 0u);
}

// A mapping goes through the driver map, the registration and the device-address lookup. The three
// calls fail at the second, the third and the first of these, and each must undo what came before
// it. The counts at the end cover them all.
TEST(GpuDevice, MappingFailuresLeaveNothingBehind) {
  EmulatedGpu g;
  auto km = kmem();
  auto dev = GPUDevice::create(km, 0);
  ASSERT_TRUE(dev);
  LogCapture log;
  const std::uint64_t a = km->alloc(8192);
  g.emu.add_fault({"cudaHostRegister", "", 1, 1, 712});
  EXPECT_EQ(dev->map_host_memory(a, 8192, true), DmaRecord{});
  EXPECT_TRUE(log.has("Can not register host address"));
  EXPECT_TRUE(log.has("GPUDevice: failed to register host mem"));
  // The same address is tried again. It gets as far as the lookup only because the failed attempt
  // left no entry that would be answered as already mapped.
  g.emu.add_fault({"cudaHostGetDevicePointer", "", 1, 1, 1});
  EXPECT_EQ(dev->map_host_memory(a, 8192, true), DmaRecord{});
  EXPECT_TRUE(log.has("Failed to get device pointer for"));
  EXPECT_EQ(dev->map_host_memory(0x10, 4096, true), DmaRecord{});  // the driver refuses
  EXPECT_TRUE(log.has("[error] GPUDevice: failed to mmap 0x10"));
  EXPECT_EQ(km->open_maps(), 0u);
  EXPECT_EQ(g.emu.registration_count(), 0u);
  EXPECT_EQ(dev->mapped_count(), 0u);
}

TEST(GpuDevice, ClockReadAndLock) {
  EmulatedGpu g;
  auto dev = GPUDevice::create(kmem(), 0);
  ASSERT_TRUE(dev);
  g.emu.set_sm_clock(0, 1500);
  EXPECT_EQ(dev->gpu_clock_mhz(), 1500u);
  // These are the numbers thermal_check would arrive at: a reading of 1500 is below its starting
  // limit of 1800 and not below 465, so it locks 1500 - 15 = 1485. Equal minimum and maximum pin
  // the clock to that one value.
  dev->lock_gpu_clock(1485);
  EXPECT_TRUE(g.emu.locked_clocks(0).locked);
  EXPECT_EQ(g.emu.locked_clocks(0).min_mhz, 1485u);
  EXPECT_EQ(g.emu.locked_clocks(0).max_mhz, 1485u);
  LogCapture log;
  g.emu.add_fault({"nvmlDeviceGetClockInfo", "", 1, 1, 3});
  // thermal_check returns early on 0, so a failed reading never lowers the clock.
  EXPECT_EQ(dev->gpu_clock_mhz(), 0u);
  EXPECT_TRUE(log.has("[error] Failed to get GPU clock"));
  g.emu.add_fault({"nvmlDeviceSetGpuLockedClocks", "", 1, 1, 3});
  // The method returns nothing, so the log is the only sign of the failure.
  dev->lock_gpu_clock(1400);
  EXPECT_TRUE(log.has("[error] Failed to set GPU clock"));
}

TEST(GpuDevice, EventListFetchAndClear) {
  EmulatedGpu g;
  auto dev = GPUDevice::create(kmem(), 0);
  ASSERT_TRUE(dev);
  LogCapture log;
  // The copy count is noted so that the refusal of 8193, one more than kMaxEvents, can be shown to
  // come before any copy is started.
  const auto before = g.emu.call_count("cudaMemcpyAsync");
  EXPECT_EQ(dev->clear_event_list(8193), -22);
  EXPECT_TRUE(log.has("[error] Invalid event number: 8193"));
  EXPECT_EQ(g.emu.call_count("cudaMemcpyAsync"), before);

  std::uint32_t n = 99;
  const std::uint64_t* events = nullptr;
  EXPECT_EQ(dev->fetch_event_list(n, events), -5);  // nothing listed
  EXPECT_EQ(events, nullptr);

  // The test finds the two symbols by name and writes to them directly, standing in for the
  // kernels that would list events.
  void* nr = nullptr;
  void* list = nullptr;
  ASSERT_EQ(g.emu.cudaGetSymbolAddress(&nr, "cc_event_nr"), gpu::cudaSuccess);
  ASSERT_EQ(g.emu.cudaGetSymbolAddress(&list, "cc_event_list"), gpu::cudaSuccess);
  const std::uint64_t ev[3] = {11, 22, 33};
  const std::uint32_t three = 3;
  ASSERT_TRUE(g.emu.poke(0, reinterpret_cast<std::uint64_t>(list), ev, sizeof ev));
  ASSERT_TRUE(g.emu.poke(0, reinterpret_cast<std::uint64_t>(nr), &three, 4));
  ASSERT_EQ(dev->fetch_event_list(n, events), 0);
  ASSERT_EQ(n, 3u);
  EXPECT_EQ(events[0], 11u);
  EXPECT_EQ(events[2], 33u);
  EXPECT_EQ(dev->clear_event_list(3), 0);
  // Filled with ones, as is the count, so the zeros expected below must have been read from the
  // device.
  std::uint64_t back[3] = {1, 1, 1};
  std::uint32_t count = 1;
  ASSERT_TRUE(g.emu.peek(0, reinterpret_cast<std::uint64_t>(list), back, sizeof back));
  ASSERT_TRUE(g.emu.peek(0, reinterpret_cast<std::uint64_t>(nr), &count, 4));
  EXPECT_EQ(back[0] + back[1] + back[2], 0u);
  EXPECT_EQ(count, 0u);

  // The count read from the device is checked as well: 8193 entries take 65544 bytes, while the
  // host buffer holds 8192 * 8 = 65536.
  const std::uint32_t too_many = 8193;
  ASSERT_TRUE(g.emu.poke(0, reinterpret_cast<std::uint64_t>(nr), &too_many, 4));
  EXPECT_EQ(dev->fetch_event_list(n, events), -5);
  EXPECT_TRUE(log.has("[error] Reported invalid event number: 8193"));
  EXPECT_TRUE(g.emu.violations().empty());
}

}  // namespace
}  // namespace zolva
