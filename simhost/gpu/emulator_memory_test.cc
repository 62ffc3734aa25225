// The emulator's device set-up, memory, registration, copy, symbol, error and driver-API rules.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "simhost/gpu/emulator.h"
#include "simhost/gpu/gpu_queue_module.h"
#include "simhost/gpu/testing/test_support.h"

namespace simhost::gpu {
namespace {

using namespace zolva::gpu;
using testing::PageBuffer;

// Drives an Emulator built from a small one-device configuration and pins down what its runtime
// and driver calls return. Each fixture test has its own emulator, so allocations, registrations
// and sticky errors do not leak between tests. open selects device 0 and sets the map-host flag,
// which mapped needs to turn a host buffer into a device address. Failures are checked by return
// code and, where it matters, through the last error, the sticky error and the violation list. The
// EmulatorMachine tests build their own emulators for machines that refuse a device.
class EmulatorTest : public ::testing::Test {
 protected:
  // The parameter lets a derived fixture pass a changed configuration, as EmulatorP2pTest does.
  explicit EmulatorTest(GpuConfig c = testing::small_config())
      : emu_(std::move(c), make_gpu_queue_module()) {}
  // The set-up every host user makes first.
  void open() {
    // A failed ASSERT leaves this helper only, not the test that called it.
    ASSERT_EQ(emu_.cudaSetDevice(0), cudaSuccess);
    ASSERT_EQ(emu_.cudaSetDeviceFlags(cudaDeviceMapHost), cudaSuccess);
  }
  void* mapped(PageBuffer& b, unsigned flags = cudaHostRegisterPortable | cudaHostRegisterMapped) {
    // EXPECT is used because ASSERT needs a function returning void. After a failure d stays null,
    // which some callers test for.
    EXPECT_EQ(emu_.cudaHostRegister(b.get(), b.size(), flags), cudaSuccess);
    void* d = nullptr;
    EXPECT_EQ(emu_.cudaHostGetDevicePointer(&d, b.get(), 0), cudaSuccess);
    return d;
  }
  Emulator emu_;
};

TEST_F(EmulatorTest, PropertiesComeFromTheDescription) {
  cudaDeviceProp p;
  // Works without open: properties can be read before a device is selected.
  ASSERT_EQ(emu_.cudaGetDeviceProperties(&p, 0), cudaSuccess);
  EXPECT_STREQ(p.name, "Zolva Simulated GPU");
  EXPECT_EQ(p.multiProcessorCount, 20);
  EXPECT_EQ(p.major, 8);
  EXPECT_EQ(p.minor, 6);
  EXPECT_EQ(p.pciDomainID, 0);
  EXPECT_EQ(p.pciBusID, 0x3b);
  EXPECT_EQ(p.pciDeviceID, 0);
  EXPECT_EQ(p.tccDriver, 1);
  EXPECT_EQ(p.computeMode, cudaComputeModeExclusiveProcess);
  EXPECT_EQ(p.totalGlobalMem, 1ull << 30);
  const unsigned char uuid[16] = {0x7a, 0x6f, 0x6c, 0x76, 0, 0, 0x40, 0, 0x80, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(std::memcmp(p.uuid.bytes, uuid, 16), 0);
  int v = 0;
  ASSERT_EQ(emu_.cudaDeviceGetAttribute(&v, cudaDevAttrMaxSharedMemoryPerBlockOptin, 0),
            cudaSuccess);
  EXPECT_EQ(v, 101376);
  // The machine has one device, so index 1 is the first invalid one, for queries and for
  // selection.
  EXPECT_EQ(emu_.cudaGetDeviceProperties(&p, 1), cudaErrorInvalidDevice);
  EXPECT_EQ(emu_.cudaSetDevice(1), cudaErrorInvalidDevice);
  int n = 0;
  ASSERT_EQ(emu_.cudaGetDeviceCount(&n), cudaSuccess);
  EXPECT_EQ(n, 1);
}

TEST_F(EmulatorTest, FlagsLimitsAndVersions) {
  open();
  unsigned flags = 0;
  ASSERT_EQ(emu_.cudaGetDeviceFlags(&flags), cudaSuccess);
  EXPECT_EQ(flags, cudaDeviceMapHost);
  // Spin and yield are two different ways to wait, so asking for both is refused.
  EXPECT_EQ(emu_.cudaSetDeviceFlags(cudaDeviceScheduleSpin | cudaDeviceScheduleYield),
            cudaErrorInvalidValue);
  size_t stack = 0;
  ASSERT_EQ(emu_.cudaDeviceGetLimit(&stack, cudaLimitStackSize), cudaSuccess);
  EXPECT_EQ(stack, 1024u);
  // The new limit must be read back exactly, not merely accepted.
  ASSERT_EQ(emu_.cudaDeviceSetLimit(cudaLimitStackSize, 4096), cudaSuccess);
  ASSERT_EQ(emu_.cudaDeviceGetLimit(&stack, cudaLimitStackSize), cudaSuccess);
  EXPECT_EQ(stack, 4096u);
  // The cast makes a value the emulator does not support, and the error is specific to limits
  // instead of a general invalid value.
  EXPECT_EQ(emu_.cudaDeviceGetLimit(&stack, static_cast<cudaLimit>(42)), cudaErrorUnsupportedLimit);
  int version = 0;
  ASSERT_EQ(emu_.cudaDriverGetVersion(&version), cudaSuccess);
  EXPECT_EQ(version, 12020);
}

TEST_F(EmulatorTest, LastErrorIsPerThreadAndClearedByReading) {
  open();
  void* p = nullptr;
  // Asks for 4 GiB from a device that reports 1 GiB in the properties test, so the allocation must
  // fail.
  EXPECT_EQ(emu_.cudaMalloc(&p, 4ull << 30), cudaErrorMemoryAllocation);
  // Peeking leaves the error in place for the reads that follow.
  EXPECT_EQ(emu_.cudaPeekAtLastError(), cudaErrorMemoryAllocation);
  // The new thread sees success while this thread still has its error pending. Joining first keeps
  // the two checks in order.
  std::thread([&] { EXPECT_EQ(emu_.cudaGetLastError(), cudaSuccess); }).join();
  // The first read returns the error and clears it, so the next one finds success.
  EXPECT_EQ(emu_.cudaGetLastError(), cudaErrorMemoryAllocation);
  EXPECT_EQ(emu_.cudaGetLastError(), cudaSuccess);
  EXPECT_STREQ(emu_.cudaGetErrorString(cudaErrorMemoryAllocation), "out of memory");
  EXPECT_STREQ(emu_.cudaGetErrorName(cudaErrorIllegalAddress), "cudaErrorIllegalAddress");
}

TEST_F(EmulatorTest, RegisteredHostMemoryIsSeenAtAnotherAddress) {
  open();
  // Two pages, so that the copy below can start on the second one.
  PageBuffer buf(2 * 4096);
  void* dev = mapped(buf);
  ASSERT_NE(dev, nullptr);
  // The two addresses must differ, or a host address handed to the device by mistake could not be
  // told from the right one.
  EXPECT_NE(dev, buf.get());
  EXPECT_TRUE(in_device_windows(reinterpret_cast<std::uint64_t>(dev)));
  // The host writes, the device reads the same bytes (and the other way round).
  std::strcpy(reinterpret_cast<char*>(buf.bytes() + 4096), "hello");
  char back[6] = {};
  // Six bytes are the five letters and the terminating zero.
  ASSERT_EQ(emu_.cudaMemcpy(back, static_cast<char*>(dev) + 4096, 6, cudaMemcpyDeviceToHost),
            cudaSuccess);
  EXPECT_STREQ(back, "hello");
  ASSERT_EQ(emu_.cudaMemset(dev, 0x5a, 16), cudaSuccess);
  // Byte 15 is the last of the 16 set. It is read through the host address with no copy back,
  // which shows that both addresses reach the same memory.
  EXPECT_EQ(buf.bytes()[15], 0x5a);
  // An address inside the range maps to the same offset.
  void* inner = nullptr;
  ASSERT_EQ(emu_.cudaHostGetDevicePointer(&inner, buf.bytes() + 100, 0), cudaSuccess);
  EXPECT_EQ(static_cast<char*>(inner) - static_cast<char*>(dev), 100);
  unsigned flags = 0;
  ASSERT_EQ(emu_.cudaHostGetFlags(&flags, buf.get()), cudaSuccess);
  EXPECT_EQ(flags, cudaHostRegisterPortable | cudaHostRegisterMapped);
  // Uses the host address; the device address is not what unregisters a range.
  ASSERT_EQ(emu_.cudaHostUnregister(buf.get()), cudaSuccess);
  EXPECT_EQ(emu_.registration_count(), 0u);
}

TEST_F(EmulatorTest, RegistrationRules) {
  open();
  PageBuffer buf(4 * 4096), unmapped_flag(4096);
  // The rows run in order and build on each other: the first success takes pages 0 and 1 of buf,
  // which makes the next two rows overlap, while pages 2 and 3 stay free for the adjacent one.
  struct Case {
    void* ptr;
    size_t size;
    unsigned flags;
    cudaError_t want;
  } cases[] = {
      {buf.bytes() + 16, 4096, 3, cudaErrorInvalidValue},  // not page-aligned
      {buf.get(), 4000, 3, cudaErrorInvalidValue},         // not a page multiple
      {buf.get(), 0, 3, cudaErrorInvalidValue},
      {buf.get(), 4096, 0x40, cudaErrorInvalidValue},  // unknown flag
      {buf.get(), 2 * 4096, 3, cudaSuccess},
      {buf.bytes() + 4096, 2 * 4096, 3, cudaErrorHostMemoryAlreadyRegistered},  // overlaps
      {buf.get(), 2 * 4096, 3, cudaErrorHostMemoryAlreadyRegistered},           // again
      {buf.bytes() + 2 * 4096, 2 * 4096, 7, cudaSuccess},  // adjacent, as I/O memory
      {unmapped_flag.get(), 4096, cudaHostRegisterPortable, cudaSuccess},
  };
  // Three registrations are left afterwards: the two halves of buf and unmapped_flag.
  for (const Case& c : cases) {
    EXPECT_EQ(emu_.cudaHostRegister(c.ptr, c.size, c.flags), c.want)
        << "register " << c.ptr << "~" << c.size << " flags " << c.flags;
  }
  void* d = nullptr;
  // Registered without the mapped flag: no device address.
  EXPECT_EQ(emu_.cudaHostGetDevicePointer(&d, unmapped_flag.get(), 0), cudaErrorInvalidValue);
  EXPECT_EQ(emu_.cudaHostGetDevicePointer(&d, buf.get(), 1), cudaErrorInvalidValue);  // flags
  PageBuffer other(4096);
  EXPECT_EQ(emu_.cudaHostGetDevicePointer(&d, other.get(), 0), cudaErrorInvalidValue);
  EXPECT_EQ(emu_.cudaHostUnregister(other.get()), cudaErrorHostMemoryNotRegistered);
  // This address is inside a live registration, but only the start of a range unregisters it.
  EXPECT_EQ(emu_.cudaHostUnregister(buf.bytes() + 4096), cudaErrorHostMemoryNotRegistered);
  EXPECT_EQ(emu_.cudaHostUnregister(buf.get()), cudaSuccess);
  EXPECT_EQ(emu_.cudaHostUnregister(buf.get()), cudaErrorHostMemoryNotRegistered);
  // One of the three was removed, and the refused calls changed nothing.
  EXPECT_EQ(emu_.registration_count(), 2u);
}

TEST_F(EmulatorTest, DevicePointersNeedTheMapHostFlag) {
  ASSERT_EQ(emu_.cudaSetDevice(0), cudaSuccess);
  PageBuffer buf(4096);
  // Registering works without the map-host flag; asking for the device address is what needs it.
  ASSERT_EQ(emu_.cudaHostRegister(buf.get(), 4096, 3), cudaSuccess);
  void* d = nullptr;
  EXPECT_EQ(emu_.cudaHostGetDevicePointer(&d, buf.get(), 0), cudaErrorInvalidValue);
  // Setting the flag afterwards is enough, with no need to register the buffer again.
  ASSERT_EQ(emu_.cudaSetDeviceFlags(cudaDeviceMapHost), cudaSuccess);
  EXPECT_EQ(emu_.cudaHostGetDevicePointer(&d, buf.get(), 0), cudaSuccess);
}

TEST_F(EmulatorTest, DeviceMemoryAllocFreeAndCopies) {
  open();
  void* d = nullptr;
  ASSERT_EQ(emu_.cudaMalloc(&d, 1024), cudaSuccess);
  EXPECT_EQ(emu_.allocation_count(0), 1u);
  std::vector<unsigned char> in(1024), out(1024, 0);
  // Multiplying by 7 and cutting to a byte gives a pattern that repeats after 256 bytes, so a copy
  // shifted by less would show: index 37 gives 259, stored as 3.
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<unsigned char>(i * 7);
  ASSERT_EQ(emu_.cudaMemcpy(d, in.data(), 1024, cudaMemcpyHostToDevice), cudaSuccess);
  void* d2 = nullptr;
  ASSERT_EQ(emu_.cudaMalloc(&d2, 1024), cudaSuccess);
  // Both addresses are in the device windows, so the default kind becomes a device-to-device copy.
  // The bytes travel from in through d and d2 to out.
  ASSERT_EQ(emu_.cudaMemcpy(d2, d, 1024, cudaMemcpyDefault), cudaSuccess);
  ASSERT_EQ(emu_.cudaMemcpy(out.data(), d2, 1024, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(out, in);
  // A value that is no copy kind is refused without poisoning the device, as the successful frees
  // below show.
  EXPECT_EQ(emu_.cudaMemcpy(out.data(), d2, 1024, static_cast<cudaMemcpyKind>(7)),
            cudaErrorInvalidMemcpyDirection);
  EXPECT_EQ(emu_.cudaFree(d), cudaSuccess);
  // A second free is a plain argument error and not a sticky one, so d2 can still be freed.
  EXPECT_EQ(emu_.cudaFree(d), cudaErrorInvalidValue);
  EXPECT_EQ(emu_.cudaFree(nullptr), cudaSuccess);
  EXPECT_EQ(emu_.cudaFree(d2), cudaSuccess);
  EXPECT_EQ(emu_.allocation_count(0), 0u);
  // Starts non-null, so the null seen afterwards must have been written by the call.
  void* none = &d;
  ASSERT_EQ(emu_.cudaMalloc(&none, 0), cudaSuccess);
  EXPECT_EQ(none, nullptr);
}

TEST_F(EmulatorTest, HostAddressUsedAsDeviceAddressIsAStickyIllegalAddress) {
  open();
  PageBuffer buf(4096);
  void* dev = mapped(buf);
  ASSERT_NE(dev, nullptr);
  // The classic mix-up: the host address of a mapped range handed to the device.
  std::uint32_t word = 1;
  // The kind claims a device destination, so the argument check lets the host address through and
  // the translation inside the copy fails. The plain copy returns that error itself.
  EXPECT_EQ(emu_.cudaMemcpy(buf.get(), &word, 4, cudaMemcpyHostToDevice), cudaErrorIllegalAddress);
  EXPECT_EQ(emu_.sticky_error(0), cudaErrorIllegalAddress);
  // The sticky error also leaves one entry in the violation list.
  ASSERT_EQ(emu_.violations().size(), 1u);
  EXPECT_NE(emu_.violations()[0].find("is not device memory of device 0"), std::string::npos)
      << emu_.violations()[0];
  // Sticky: every later call fails, reading the error does not clear it.
  void* p = nullptr;
  // The request itself is fine; it fails only because the device is poisoned.
  EXPECT_EQ(emu_.cudaMalloc(&p, 16), cudaErrorIllegalAddress);
  // For an ordinary error the second read would give success; here both give the sticky error.
  EXPECT_EQ(emu_.cudaGetLastError(), cudaErrorIllegalAddress);
  EXPECT_EQ(emu_.cudaGetLastError(), cudaErrorIllegalAddress);
  // Only a reset of the device clears it (and drops what the context owned).
  ASSERT_EQ(emu_.cudaDeviceReset(), cudaSuccess);
  EXPECT_EQ(emu_.sticky_error(0), 0);
  // The reset also drops the registration made by mapped.
  EXPECT_EQ(emu_.registration_count(), 0u);
  EXPECT_EQ(emu_.cudaMalloc(&p, 16), cudaSuccess);
}

TEST_F(EmulatorTest, DeviceAddressUsedAsHostMemoryIsRefusedBeforeTheHostFaults) {
  open();
  void* d = nullptr;
  ASSERT_EQ(emu_.cudaMalloc(&d, 64), cudaSuccess);
  char host[64];
  // The direction is reversed, so d is claimed as host memory. The destination is checked first
  // and the call ends there, before a copy is queued.
  EXPECT_EQ(emu_.cudaMemcpy(d, host, 64, cudaMemcpyDeviceToHost), cudaErrorInvalidValue);
  // No device work ran, so the device stays usable.
  EXPECT_EQ(emu_.sticky_error(0), 0);
  // Counted before the register call at the end, which reports a violation of its own.
  ASSERT_EQ(emu_.violations().size(), 1u);
  EXPECT_NE(emu_.violations()[0].find("is a device address"), std::string::npos);
  EXPECT_EQ(emu_.cudaHostRegister(d, 4096, 3), cudaErrorInvalidValue);
}

TEST_F(EmulatorTest, AccessOnePastAnAllocationIsIllegal) {
  open();
  void* d = nullptr;
  ASSERT_EQ(emu_.cudaMalloc(&d, 100), cudaSuccess);
  // One byte longer than the allocation, so the longer copy below is out of range on the device
  // side only.
  char host[101] = {};
  EXPECT_EQ(emu_.cudaMemcpy(d, host, 100, cudaMemcpyHostToDevice), cudaSuccess);
  // The limit is the requested size of 100, not a rounded-up block.
  EXPECT_EQ(emu_.cudaMemcpy(d, host, 101, cudaMemcpyHostToDevice), cudaErrorIllegalAddress);
}

TEST_F(EmulatorTest, TheModuleSymbolsHaveTheirSizes) {
  open();
  // The sizes are exact layout expectations: nvme_qps, for example, is 2592 entries of 128 bytes,
  // 331776 in all.
  const std::pair<const char*, size_t> symbols[] = {
      {"dma_pool", 4264},         {"addr_offs", 4096},      {"nvme_qps", 331776},
      {"kern_paddr_tbls", 1024},  {"gpu_paddr_tbls", 1024}, {"bar1_paddr_base", 8},
      {"bar1_gaddr_base", 8},     {"bar1_page_nr", 8},      {"bar1_paddr_tbl", 8},
      {"bar1_gaddr_pdprp", 8},    {"bar1_gaddr_pdp2p", 8},  {"bar1_counter_pages", 24},
      {"globalPrintfBuffer", 8},  {"printfBufferPtr", 8},   {"printfBufferLength", 4},
      {"cc_event_nr", 4},         {"cc_event_list", 65536}, {"raid_pool_used", 4},
      {"raid_cmd_pool", 4210688}, {"pjob_pool", 136314904},
  };
  // Taken after the emulator is built and opened, so the difference covers just the lookups in the
  // loop.
  const std::uint64_t before = testing::rss_bytes();
  for (auto [name, size] : symbols) {
    size_t got = 0;
    void* addr = nullptr;
    ASSERT_EQ(emu_.cudaGetSymbolSize(&got, name), cudaSuccess) << name;
    EXPECT_EQ(got, size) << name;
    ASSERT_EQ(emu_.cudaGetSymbolAddress(&addr, name), cudaSuccess) << name;
    EXPECT_TRUE(in_device_windows(reinterpret_cast<std::uint64_t>(addr))) << name;
  }
  EXPECT_LT(testing::rss_bytes() - before, 16u << 20);  // the pools are reserved, not touched
  void* a = nullptr;
  EXPECT_EQ(emu_.cudaGetSymbolAddress(&a, "no_such_symbol"), cudaErrorInvalidSymbol);
}

TEST_F(EmulatorTest, SymbolCopiesAreBoundsChecked) {
  open();
  std::uint32_t v = 0x11223344, back = 0;
  // Offset and kind are left to their defaults.
  ASSERT_EQ(emu_.cudaMemcpyToSymbol("printfBufferLength", &v, 4), cudaSuccess);
  ASSERT_EQ(emu_.cudaMemcpyFromSymbol(&back, "printfBufferLength", 4), cudaSuccess);
  EXPECT_EQ(back, v);
  // Entry 2591 of nvme_qps is the last one; one byte more is outside the symbol.
  std::vector<unsigned char> entry(128, 0xFF);
  // 2591 * 128 is 331648, and 128 more reach 331776, exactly the end of the symbol.
  EXPECT_EQ(emu_.cudaMemcpyToSymbol("nvme_qps", entry.data(), 128, 2591 * 128), cudaSuccess);
  // From 331649 only 127 bytes are left for a copy of 128.
  EXPECT_EQ(emu_.cudaMemcpyToSymbol("nvme_qps", entry.data(), 128, 2591 * 128 + 1),
            cudaErrorInvalidValue);
  // The symbol holds 4 bytes, so the call is refused before it would read 8 from the 4-byte v.
  EXPECT_EQ(emu_.cudaMemcpyToSymbol("cc_event_nr", &v, 8), cudaErrorInvalidValue);
  EXPECT_EQ(emu_.cudaMemcpyToSymbol("nope", &v, 4), cudaErrorInvalidSymbol);
  // Name and size are valid, so the direction alone causes the refusal.
  EXPECT_EQ(emu_.cudaMemcpyToSymbol("cc_event_nr", &v, 4, 0, cudaMemcpyDeviceToHost),
            cudaErrorInvalidMemcpyDirection);
  // A symbol is no allocation of cudaMalloc.
  void* a = nullptr;
  ASSERT_EQ(emu_.cudaGetSymbolAddress(&a, "cc_event_nr"), cudaSuccess);
  EXPECT_EQ(emu_.cudaFree(a), cudaErrorInvalidValue);
  // Symbols start zeroed and survive until a reset.
  std::uint64_t ptr = 1;
  // ptr starts as 1, so the zero must come from the symbol.
  ASSERT_EQ(emu_.cudaMemcpyFromSymbol(&ptr, "printfBufferPtr", 8), cudaSuccess);
  EXPECT_EQ(ptr, 0u);
}

TEST_F(EmulatorTest, NthCallFaults) {
  open();
  // Hits the second matching call, once: the first and third registrations go through.
  emu_.add_fault({"cudaHostRegister", "", 2, 1, cudaErrorMemoryAllocation});
  // The detail is compared with the symbol name that the call passes to enter, so a lookup of
  // another symbol does not use up the fault.
  emu_.add_fault({"cudaGetSymbolAddress", "cc_event_list", 1, 1, cudaErrorInvalidSymbol});
  PageBuffer a(4096), b(4096), c(4096);
  EXPECT_EQ(emu_.cudaHostRegister(a.get(), 4096, 3), cudaSuccess);
  EXPECT_EQ(emu_.cudaHostRegister(b.get(), 4096, 3), cudaErrorMemoryAllocation);
  EXPECT_EQ(emu_.cudaGetLastError(), cudaErrorMemoryAllocation);
  EXPECT_EQ(emu_.cudaHostRegister(b.get(), 4096, 3), cudaSuccess);  // did nothing before
  // a and b are registered; the call that was made to fail left nothing behind.
  EXPECT_EQ(emu_.registration_count(), 2u);
  void* s = nullptr;
  EXPECT_EQ(emu_.cudaGetSymbolAddress(&s, "cc_event_nr"), cudaSuccess);
  EXPECT_EQ(emu_.cudaGetSymbolAddress(&s, "cc_event_list"), cudaErrorInvalidSymbol);
  // The failed call counts as well, which makes three.
  EXPECT_EQ(emu_.call_count("cudaHostRegister"), 3u);
  // An injected sticky error poisons the device like a real one.
  emu_.add_fault({"cudaStreamSynchronize", "", 1, 1, cudaErrorLaunchFailure});
  cudaStream_t st;
  ASSERT_EQ(emu_.cudaStreamCreate(&st), cudaSuccess);
  EXPECT_EQ(emu_.cudaStreamSynchronize(st), cudaErrorLaunchFailure);
  // c is a fresh, valid buffer, so the error can only come from the poisoned device.
  EXPECT_EQ(emu_.cudaHostRegister(c.get(), 4096, 3), cudaErrorLaunchFailure);
}

// Adds nothing to the fixture; it groups the driver tests under a suite name of their own.
class EmulatorDriverTest : public EmulatorTest {};

TEST_F(EmulatorDriverTest, PrimaryContextAndMemory) {
  CUdeviceptr p = 0;
  // Must stay ahead of open, because selecting a device ends the uninitialised state this line
  // checks.
  EXPECT_EQ(emu_.cuMemAlloc(&p, 1024), CUDA_ERROR_NOT_INITIALIZED);  // nothing initialised
  open();
  CUdevice dev = -1;
  ASSERT_EQ(emu_.cuDeviceGet(&dev, 0), CUDA_SUCCESS);
  EXPECT_EQ(emu_.cuDeviceGet(&dev, 1), CUDA_ERROR_INVALID_DEVICE);
  CUcontext ctx = nullptr;
  ASSERT_EQ(emu_.cuDevicePrimaryCtxRetain(&ctx, 0), CUDA_SUCCESS);
  EXPECT_NE(ctx, nullptr);
  // One retain gives a count of one, so selecting the device in open does not add to it.
  EXPECT_EQ(emu_.primary_ctx_refs(0), 1);
  ASSERT_EQ(emu_.cuMemAlloc(&p, 1024), CUDA_SUCCESS);
  unsigned type = 0;
  ASSERT_EQ(emu_.cuPointerGetAttribute(&type, CU_POINTER_ATTRIBUTE_MEMORY_TYPE, p), CUDA_SUCCESS);
  EXPECT_EQ(type, CU_MEMORYTYPE_DEVICE);
  CUDA_POINTER_ATTRIBUTE_P2P_TOKENS tokens{};
  // The default configuration has no tokens; EmulatorP2pTest turns them on and expects success
  // from the same query.
  EXPECT_EQ(emu_.cuPointerGetAttribute(&tokens, CU_POINTER_ATTRIBUTE_P2P_TOKENS, p),
            CUDA_ERROR_NOT_SUPPORTED);
  const unsigned on = 1;
  unsigned got = 0;
  ASSERT_EQ(emu_.cuPointerSetAttribute(&on, CU_POINTER_ATTRIBUTE_SYNC_MEMOPS, p), CUDA_SUCCESS);
  ASSERT_EQ(emu_.cuPointerGetAttribute(&got, CU_POINTER_ATTRIBUTE_SYNC_MEMOPS, p), CUDA_SUCCESS);
  EXPECT_EQ(got, 1u);
  // 12345 belongs to no allocation, so the attribute has nothing to be read from.
  EXPECT_EQ(emu_.cuPointerGetAttribute(&got, CU_POINTER_ATTRIBUTE_SYNC_MEMOPS, 12345),
            CUDA_ERROR_INVALID_VALUE);
  ASSERT_EQ(emu_.cuMemFree(p), CUDA_SUCCESS);
  EXPECT_EQ(emu_.cuMemFree(p), CUDA_ERROR_INVALID_VALUE);
  ASSERT_EQ(emu_.cuDevicePrimaryCtxRelease(0), CUDA_SUCCESS);
  // The single retain is already paid back. The extra release is refused and the count stays at 0
  // instead of going below it.
  EXPECT_EQ(emu_.cuDevicePrimaryCtxRelease(0), CUDA_ERROR_INVALID_CONTEXT);
  EXPECT_EQ(emu_.primary_ctx_refs(0), 0);
  const char* text = nullptr;
  ASSERT_EQ(emu_.cuGetErrorName(CUDA_ERROR_INVALID_CONTEXT, &text), CUDA_SUCCESS);
  EXPECT_STREQ(text, "CUDA_ERROR_INVALID_CONTEXT");
  // An unknown code gives an error, not a placeholder text.
  EXPECT_EQ(emu_.cuGetErrorString(static_cast<CUresult>(12345), &text), CUDA_ERROR_INVALID_VALUE);
}

TEST_F(EmulatorDriverTest, PointerAttributesOfMappedHostMemory) {
  open();
  PageBuffer buf(4096);
  void* dev = mapped(buf);
  auto host_addr = reinterpret_cast<CUdeviceptr>(buf.get());
  unsigned type = 0;
  // The driver accepts the host address of a registered range and reports it as host memory.
  ASSERT_EQ(emu_.cuPointerGetAttribute(&type, CU_POINTER_ATTRIBUTE_MEMORY_TYPE, host_addr),
            CUDA_SUCCESS);
  EXPECT_EQ(type, CU_MEMORYTYPE_HOST);
  CUdeviceptr dp = 0;
  // The offset survives the translation: 8 bytes into the host range is 8 bytes into the device
  // range.
  ASSERT_EQ(emu_.cuPointerGetAttribute(&dp, CU_POINTER_ATTRIBUTE_DEVICE_POINTER, host_addr + 8),
            CUDA_SUCCESS);
  EXPECT_EQ(dp, reinterpret_cast<CUdeviceptr>(dev) + 8);
  void* hp = nullptr;
  // Goes the other way, from the device address just obtained, and must land on the same host
  // byte.
  ASSERT_EQ(emu_.cuPointerGetAttribute(&hp, CU_POINTER_ATTRIBUTE_HOST_POINTER, dp), CUDA_SUCCESS);
  EXPECT_EQ(hp, buf.bytes() + 8);
}

class EmulatorP2pTest : public EmulatorTest {
 protected:
  // Static because its result is an argument of the base constructor and is needed before the
  // object exists.
  static GpuConfig config() {
    GpuConfig c = testing::small_config();
    c.devices[0].p2p_tokens = true;
    return c;
  }
  EmulatorP2pTest() : EmulatorTest(config()) {}
};

TEST_F(EmulatorP2pTest, TokensWhenTheDeviceHasThem) {
  open();
  CUdeviceptr p = 0;
  ASSERT_EQ(emu_.cuMemAlloc(&p, 1024), CUDA_SUCCESS);
  CUDA_POINTER_ATTRIBUTE_P2P_TOKENS tokens{};
  EXPECT_EQ(emu_.cuPointerGetAttribute(&tokens, CU_POINTER_ATTRIBUTE_P2P_TOKENS, p), CUDA_SUCCESS);
  // Checks only that a token was filled in; its value is not fixed.
  EXPECT_NE(tokens.p2pToken, 0u);
}

TEST(EmulatorMachine, NoDriverNoDeviceOldDriver) {
  GpuConfig none = testing::small_config();
  none.driver = false;
  Emulator no_driver(none, make_gpu_queue_module());
  // Both start at 5, so the zeros below must have been written by the calls.
  int n = 5, version = 5;
  EXPECT_EQ(no_driver.cudaGetDeviceCount(&n), cudaErrorInsufficientDriver);
  // The count is set to 0 even though the call fails.
  EXPECT_EQ(n, 0);
  EXPECT_EQ(no_driver.cudaSetDevice(0), cudaErrorInsufficientDriver);
  // Asking for the version works without a driver and reports 0, unlike selecting a device.
  EXPECT_EQ(no_driver.cudaDriverGetVersion(&version), cudaSuccess);
  EXPECT_EQ(version, 0);
  EXPECT_EQ(no_driver.nvmlInit_v2(), NVML_ERROR_DRIVER_NOT_LOADED);

  GpuConfig empty = testing::small_config();
  // The driver is present but lists no device, which has an error of its own.
  empty.devices.clear();
  Emulator no_gpu(empty, make_gpu_queue_module());
  EXPECT_EQ(no_gpu.cudaGetDeviceCount(&n), cudaErrorNoDevice);
  EXPECT_EQ(no_gpu.cudaSetDevice(0), cudaErrorNoDevice);

  GpuConfig old = testing::small_config();
  // The driver is older than the runtime, 11039 against 12000, which refuses the device with the
  // same error as a missing driver.
  old.driver_version = 11039;
  old.runtime_version = 12000;
  Emulator old_driver(old, make_gpu_queue_module());
  EXPECT_EQ(old_driver.cudaSetDevice(0), cudaErrorInsufficientDriver);
  // The version can still be read, so a caller can report which driver is too old.
  ASSERT_EQ(old_driver.cudaDriverGetVersion(&version), cudaSuccess);
  EXPECT_EQ(version, 11039);
}

TEST(EmulatorMachine, ProhibitedComputeModeRefusesAContext) {
  GpuConfig c = testing::small_config();
  c.devices[0].compute_mode = cudaComputeModeProhibited;
  Emulator emu(c, make_gpu_queue_module());
  // Selecting the device is enough to be refused; no allocation or other work is needed to see the
  // error.
  EXPECT_EQ(emu.cudaSetDevice(0), cudaErrorDevicesUnavailable);
}

}  // namespace
}  // namespace simhost::gpu
