/*
 * Makes physical memory reachable from both host and GPU, and prepares the CUDA device that uses
 * it. Mapping goes from the kernel driver, which yields a host address, to CUDA registration,
 * which yields a device address; the result is kept in mapped_ under its physical address, and
 * unmapping, queued unmapping and reset all work from that entry. mu_ guards mapped_, unmap_queue_
 * and last_map_error_. After reset_device, device addresses obtained earlier are stale and must be
 * asked for again. The event functions copy between two device symbols and the host buffer events_
 * through a short-lived stream.
 */
#include "zolvaserver/gpu/gpu_device.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cstring>

#include "zolvaserver/gpu/runtime.h"

namespace zolva {

using namespace zolva::gpu;

namespace {
// Process-wide, not per device: it holds the count of the last device that passed device_refusal
// in create, and 0 before that.
std::atomic<int> g_multiprocessors{0};

// Lets the driver-model switch go through even while a display is attached.
constexpr unsigned kTccFlags = nvmlFlagForce;
}  // namespace

int gpu_multiprocessor_count() {
  return g_multiprocessors.load();
}

// Builds the text form NVML looks devices up by, with dashes before bytes 4, 6, 8 and 10. Bytes
// 00, 01 up to 0f give GPU-00010203-0405-0607-0809-0a0b0c0d0e0f.
std::string gpu_uuid_text(const unsigned char (&uuid)[16]) {
  std::string s = "GPU-";
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += fmt::format("{:02x}", uuid[i]);
  }
  return s;
}

// Fields are hexadecimal and the function number is fixed at 0: domain 0, bus 26, device 0 gives
// 0000:1a:00.0.
std::string gpu_pci_text(std::uint32_t domain, std::uint32_t bus, std::uint32_t device) {
  return fmt::format("{:04x}:{:02x}:{:02x}.0", domain, bus, device);
}

namespace {

// Makes device `dev` current with mapped host memory allowed and retains its primary context:
// empty with `cu`, or why not (nothing retained; not logged here).
std::string retain_device_context(Runtime& rt, int dev, CUdevice& cu) {
  if (rt.cudaSetDevice(dev) != cudaSuccess) return "Failed to set current CUDA device";
  if (cudaError_t e = rt.cudaSetDeviceFlags(cudaDeviceMapHost); e != cudaSuccess) {
    return fmt::format("Failed to set device flag: {}", static_cast<int>(e));
  }
  if (rt.cudaSetDevice(dev) != cudaSuccess) return "Failed to set current CUDA device";
  if (rt.cuDeviceGet(&cu, dev) != CUDA_SUCCESS) return "Failed to get CUdevice";
  CUcontext ctx = nullptr;
  // The retain comes last, so an earlier failure has nothing to give back. The context handle
  // itself is not kept, since the release goes by the CUdevice.
  if (rt.cuDevicePrimaryCtxRetain(&ctx, cu) != CUDA_SUCCESS) {
    return "Failed to retain primary context";
  }
  return {};
}

// The BAR1 probe: peer-to-peer tokens of device memory, on a driver without the page-release
// bug. Whether the device offers BAR1 access.
bool probe_bar1(Runtime& rt) {
  int version = 0;
  if (cudaError_t e = rt.cudaDriverGetVersion(&version); e != cudaSuccess) {
    spdlog::error("Failed to get driver version: {}", static_cast<int>(e));
    return false;
  }
  // CUDA encodes versions as major * 1000 + minor * 10, so 11040 is 11.4 and a driver reporting
  // 11030 is turned away.
  if (version < 11040) {
    spdlog::info("Driver have page release bug: {}", version);
    return false;
  }
  CUdeviceptr probe = 0;
  if (CUresult r = rt.cuMemAlloc(&probe, 1024); r != CUDA_SUCCESS) {
    spdlog::error("Failed to allocate device memory: {}", static_cast<int>(r));
    return false;
  }
  CUDA_POINTER_ATTRIBUTE_P2P_TOKENS tokens{};
  // Only the success of the query counts; the tokens are not used. The probe allocation is freed
  // whichever way it went.
  const bool bar1 =
      rt.cuPointerGetAttribute(&tokens, CU_POINTER_ATTRIBUTE_P2P_TOKENS, probe) == CUDA_SUCCESS;
  rt.cuMemFree(probe);
  return bar1;
}

// Why a device of these properties cannot serve as the controller; empty when it can.
std::string device_refusal(const cudaDeviceProp& prop) {
  // Only the major number decides: 8.0 and 8.6 both pass, 9.0 is refused.
  if (prop.major != 6 && prop.major != 7 && prop.major != 8 && prop.major != 12) {
    return fmt::format("Unsupported compute capability: {}.{}", prop.major, prop.minor);
  }
  // The secondary grid takes four multiprocessors; the primary grid needs at least one block.
  if (prop.multiProcessorCount < kMinMultiprocessors) {
    return fmt::format("GPU has {} multiprocessors, at least {} are needed",
                       prop.multiProcessorCount, kMinMultiprocessors);
  }
  return {};
}

}  // namespace

// Returns nullptr when a required step fails, with the reason logged and, if refusal is given,
// copied there. The context is set up first because the later calls work on the current device.
std::shared_ptr<GPUDevice> GPUDevice::create(std::shared_ptr<KernelMemory> kernel,
                                             std::uint32_t index, std::string* refusal) {
  Runtime& rt = runtime();
  const int dev = static_cast<int>(index);
  CUdevice cu = 0;
  if (std::string why = retain_device_context(rt, dev, cu); !why.empty()) {
    spdlog::error("{}", why);
    if (refusal) *refusal = std::move(why);
    return nullptr;
  }
  // From here on every failure releases the primary context.
  auto fail = [&](const std::string& text) -> std::shared_ptr<GPUDevice> {
    spdlog::error("{}", text);
    if (refusal) *refusal = text;
    rt.cuDevicePrimaryCtxRelease(cu);
    return nullptr;
  };

  cudaDeviceProp prop{};
  if (rt.cudaGetDeviceProperties(&prop, dev) != cudaSuccess) {
    return fail("Failed to get CUDA device properties");
  }
  std::shared_ptr<GPUDevice> g(new GPUDevice());
  g->pci_domain_ = static_cast<std::uint32_t>(prop.pciDomainID);
  g->pci_bus_ = static_cast<std::uint32_t>(prop.pciBusID);
  g->pci_device_ = static_cast<std::uint32_t>(prop.pciDeviceID);
  g->index_ = index;
  g->kernel_ = std::move(kernel);
  g->uuid_ = gpu_uuid_text(prop.uuid.bytes);

  nvmlDevice_t nv = nullptr;
  // The UUID, not the index, links the two libraries, because CUDA and NVML may number the same
  // devices differently.
  if (rt.nvmlDeviceGetHandleByUUID(g->uuid_.c_str(), &nv) != NVML_SUCCESS) {
    return fail("Failed to get NVML Device");
  }
  // Exclusive mode is wanted but not required: a refusal is only logged and creation goes on.
  if (rt.nvmlDeviceSetComputeMode(nv, NVML_COMPUTEMODE_EXCLUSIVE_PROCESS) != NVML_SUCCESS) {
    spdlog::info("Failed to set Exclusive Process Compute Mode");
  }

  bool bar1 = probe_bar1(rt);
  spdlog::info("GPU BAR1 support: {}", bar1);
  if (bar1) {
    // The platform offers no BAR1 set-up on this system: the support is dropped.
    spdlog::warn("Failed to setup bar1 support, disable bar1 support");
    bar1 = false;
  }
  g->bar1_support_ = bar1;

  // This local string hides the parameter of the same name, but fail captured the outer pointer,
  // so the caller still receives the text.
  if (const std::string refusal = device_refusal(prop); !refusal.empty()) return fail(refusal);
  g_multiprocessors.store(prop.multiProcessorCount);

  size_t stack = 0;
  if (rt.cudaDeviceGetLimit(&stack, cudaLimitStackSize) != cudaSuccess) {
    return fail("Unable to get Stack Size");
  }
  // Raises the per-thread stack limit but never lowers it: 1024 becomes 4096, 8192 stays.
  if (stack < 4096 && rt.cudaDeviceSetLimit(cudaLimitStackSize, 4096) != cudaSuccess) {
    return fail("Unable to set Stack Size");
  }
  if (std::string why = g->find_event_symbols(); !why.empty()) return fail(why);
  spdlog::info("GPU PCI Device: {}", g->pci_text());
  return g;
}

// Three outcomes: false with a logged reason; true with reboot_needed false when the device is
// already out of WDDM; true with reboot_needed true after a switch, which takes effect only at the
// next boot. The choice rests on the current model alone, so a repeated call before that boot
// requests the switch again.
bool GPUDevice::set_tcc_mode(std::uint32_t index, bool& reboot_needed, std::string* refusal) {
  Runtime& rt = runtime();
  reboot_needed = false;
  auto fail = [&](const char* text) {
    spdlog::error("{}", text);
    if (refusal) *refusal = text;
    return false;
  };
  cudaDeviceProp prop{};
  if (rt.cudaGetDeviceProperties(&prop, static_cast<int>(index)) != cudaSuccess) {
    return fail("Failed to get CUDA device properties");
  }
  const std::string uuid = gpu_uuid_text(prop.uuid.bytes);
  nvmlDevice_t nv = nullptr;
  if (rt.nvmlDeviceGetHandleByUUID(uuid.c_str(), &nv) != NVML_SUCCESS) {
    return fail("Failed to get NVML Device");
  }
  nvmlDriverModel_t current = NVML_DRIVER_WDDM, pending = NVML_DRIVER_WDDM;
  if (rt.nvmlDeviceGetDriverModel(nv, &current, &pending) != NVML_SUCCESS) {
    return fail("Failed to Get DriverModel!");
  }
  if (current != NVML_DRIVER_WDDM) return true;
  spdlog::debug("Current not run at TCC mode.");
  if (rt.nvmlDeviceSetDriverModel(nv, NVML_DRIVER_WDM, kTccFlags) != NVML_SUCCESS) {
    return fail("Failed to set TCC Mode.");
  }
  spdlog::info("Set TCC mode success, Please rebbot OS.");
  reboot_needed = true;
  return true;
}

// Only queued ranges are released here, so owners of other mappings must unmap them before
// dropping the device, as DMASpace does in its destructor. The flush comes first because
// unregistering needs the context that is released below.
GPUDevice::~GPUDevice() {
  flush_unmap_queue();
  Runtime& rt = runtime();
  CUdevice cu = 0;
  if (rt.cuDeviceGet(&cu, static_cast<int>(index_)) != CUDA_SUCCESS) {
    spdlog::error("Failed to get CUdevice");
    return;
  }
  spdlog::debug("GPUDevice releasing primary ctx");
  rt.cuDevicePrimaryCtxRelease(cu);
}

// CUDA keeps the current device per host thread, so code that may run on another thread than
// create has to select it again before its runtime calls.
int GPUDevice::set_current_device() const {
  if (cudaError_t e = runtime().cudaSetDevice(static_cast<int>(index_)); e != cudaSuccess) {
    spdlog::error("Failed to set current CUDA device: {}", static_cast<int>(e));
    return -5;
  }
  return 0;
}

// Symbol addresses belong to the current context. They go stale with a device reset, which is why
// reset_device runs this again.
std::string GPUDevice::find_event_symbols() {
  Runtime& rt = runtime();
  void* addr = nullptr;
  if (cudaError_t e = rt.cudaGetSymbolAddress(&addr, "cc_event_nr"); e != cudaSuccess) {
    return fmt::format("Unable to get symbol address of cc_event_nr, {}", rt.cudaGetErrorString(e));
  }
  cc_event_nr_ = reinterpret_cast<std::uint64_t>(addr);
  if (cudaError_t e = rt.cudaGetSymbolAddress(&addr, "cc_event_list"); e != cudaSuccess) {
    return fmt::format("Unable to get symbol address of cc_event_list, {}",
                       rt.cudaGetErrorString(e));
  }
  cc_event_list_ = reinterpret_cast<std::uint64_t>(addr);
  return {};
}

// Rebuilds what create set up in the context (mapping flag, stack limit, event symbols), then
// registers the mapped ranges anew. Host mappings made by the driver are untouched, so host
// addresses stay valid. On 0, holders of device addresses still have to fetch the new ones, as
// DMASpace::refresh_device_addresses does.
int GPUDevice::reset_device() {
  Runtime& rt = runtime();
  // A poisoned context answers even this with its error; the reset below is what clears it.
  rt.cudaSetDevice(static_cast<int>(index_));
  if (cudaError_t e = rt.cudaDeviceReset(); e != cudaSuccess) {
    spdlog::error("Failed to reset the GPU: {}", rt.cudaGetErrorString(e));
    return -5;
  }
  // The reset discarded the device's flags and limits along with its context, so both are set
  // again before memory is registered.
  if (cudaError_t e = rt.cudaSetDeviceFlags(cudaDeviceMapHost); e != cudaSuccess) {
    spdlog::error("Failed to set device flag: {}", static_cast<int>(e));
    return -5;
  }
  size_t stack = 0;
  if (rt.cudaDeviceGetLimit(&stack, cudaLimitStackSize) != cudaSuccess ||
      (stack < 4096 && rt.cudaDeviceSetLimit(cudaLimitStackSize, 4096) != cudaSuccess)) {
    spdlog::error("Unable to set Stack Size");
    return -5;
  }
  if (std::string why = find_event_symbols(); !why.empty()) {
    spdlog::error("{}", why);
    return -5;
  }
  std::lock_guard lock(mu_);
  int rc = 0;
  for (auto& [physical, r] : mapped_) {
    // Zeroed first so that a failed registration leaves 0, which device_address then reports as no
    // address, instead of one from the old context.
    r.device = 0;
    if (!register_range(r)) rc = -5;  // the others are registered all the same
    // The unmap queue holds copies of the ranges, so a queued one has to be updated separately.
    if (auto q = unmap_queue_.find(physical); q != unmap_queue_.end()) q->second = r;
  }
  return rc;
}

// The key is the exact physical start given to map_host_memory; an address inside a range is not
// found. 0 means not mapped, or not registered again after a reset.
std::uint64_t GPUDevice::device_address(std::uint64_t physical) const {
  std::lock_guard lock(mu_);
  auto it = mapped_.find(physical);
  return it == mapped_.end() ? 0 : it->second.device;
}

// Expects mu_ to be held. r.device is set only on success, and a failure leaves no registration
// behind, so the caller has just the driver mapping to undo.
bool GPUDevice::register_range(Range& r, std::string* why) {
  Runtime& rt = runtime();
  if (cudaError_t e = rt.cudaHostRegister(gpu::as_pointer(r.host), r.length, r.register_flags);
      e != cudaSuccess) {
    spdlog::error("Can not register host address: {:p}, rc = {}", gpu::as_pointer(r.host),
                  static_cast<int>(e));
    if (why) *why = fmt::format("Can not register host memory: {}", rt.cudaGetErrorString(e));
    return false;
  }
  void* dev = nullptr;
  if (cudaError_t e = rt.cudaHostGetDevicePointer(&dev, gpu::as_pointer(r.host), 0);
      e != cudaSuccess) {
    // The registration above succeeded, so it is taken back before reporting failure; otherwise
    // the host range would stay registered with no entry to release it.
    rt.cudaHostUnregister(gpu::as_pointer(r.host));
    spdlog::error("Failed to get device pointer for: {:p}, rc = {}", gpu::as_pointer(r.host),
                  static_cast<int>(e));
    if (why) {
      *why =
          fmt::format("Failed to get device pointer of host memory: {}", rt.cudaGetErrorString(e));
    }
    return false;
  }
  r.device = reinterpret_cast<std::uint64_t>(dev);
  return true;
}

// Mapping the same address and length again returns the existing record. There is no use count, so
// a single unmap ends it for all holders. An empty record means failure, including a known address
// with a different length.
DmaRecord GPUDevice::map_host_memory(std::uint64_t physical, std::uint64_t length, bool ordinary) {
  std::lock_guard lock(mu_);
  if (auto it = mapped_.find(physical); it != mapped_.end()) {
    // A trimmed register range keeps 4096 in length and the full size in mapped_length. A repeat
    // call for 16384 bytes therefore matches only through the second test.
    if (it->second.length == length || (!ordinary && it->second.mapped_length == length)) {
      spdlog::debug("GPUDevice: {:p}~{} already mapped", gpu::as_pointer(physical), length);
      unmap_queue_.erase(physical);  // mapped again: no longer to be unmapped
      return {it->second.host, it->second.device, physical};
    }
    spdlog::error("GPUDevice: {:p}~{} already mapped with different len {}",
                  gpu::as_pointer(physical), length, it->second.length);
    return {};
  }
  const std::uint64_t mapped = kernel_->host_mem_map(physical, length);
  if (mapped == 0) {
    spdlog::error("GPUDevice: failed to mmap {:p}", gpu::as_pointer(physical));
    return {};
  }
  Range r;
  r.mapped_host = mapped;
  r.mapped_length = length;
  r.host = mapped;
  r.length = length;
  if (!ordinary && length > 4096) {  // only the second page of register space is used
    // For a 16384-byte register range, CUDA and the caller see bytes 4096 to 8191, while
    // mapped_host and mapped_length keep the whole range for the driver's unmap. The returned
    // physical address stays that of the first page, the key for later calls.
    r.host = mapped + 4096;
    r.length = 4096;
  }
  // The flags are stored with the range because reset_device has to register it the same way
  // again. Register space needs the I/O memory flag, ordinary memory must not have it.
  r.register_flags = cudaHostRegisterPortable | cudaHostRegisterMapped |
                     (ordinary ? 0u : cudaHostRegisterIoMemory);
  const bool ok = register_range(r, &last_map_error_);
  if (!ok) {
    spdlog::error("GPUDevice: failed to register host mem {:p}: phy={:p}, len={}",
                  gpu::as_pointer(r.host), gpu::as_pointer(physical), length);
    kernel_->host_mem_unmap(physical, r.mapped_host, r.mapped_length);
    return {};
  }
  mapped_[physical] = r;
  return {r.host, r.device, physical};
}

std::string GPUDevice::last_map_error() const {
  std::lock_guard lock(mu_);
  return last_map_error_;
}

// Unregisters while the pages are still mapped, then unmaps them. CUDA gets the possibly trimmed
// address, the driver the original one. The caller holds mu_ and removes the entries itself.
void GPUDevice::release_range(std::uint64_t physical, const Range& r) {
  runtime().cudaHostUnregister(gpu::as_pointer(r.host));
  kernel_->host_mem_unmap(physical, r.mapped_host, r.mapped_length);
}

void GPUDevice::unmap_host_memory(std::uint64_t physical, std::uint64_t /*length*/) {
  std::lock_guard lock(mu_);
  auto it = mapped_.find(physical);
  if (it == mapped_.end()) {
    spdlog::error("Physical address not mapped");
    return;
  }
  // The driver is told the address and length it mapped (not the caller's view of them).
  release_range(physical, it->second);
  // Also leaves the queue, or a later flush would release the same range a second time.
  unmap_queue_.erase(physical);
  mapped_.erase(it);
}

// Only marks the range: it stays mapped and usable until flush_unmap_queue, and mapping it again
// before then cancels the request. Queueing it twice leaves one entry.
void GPUDevice::queue_unmap(std::uint64_t physical, std::uint64_t length) {
  std::lock_guard lock(mu_);
  auto it = mapped_.find(physical);
  if (it == mapped_.end()) {
    spdlog::error("Physical address not mapped");
    return;
  }
  unmap_queue_[physical] = it->second;
  spdlog::debug("GPUDevice: {:p}~{} queued for unmapping", gpu::as_pointer(physical), length);
}

void GPUDevice::flush_unmap_queue() {
  std::lock_guard lock(mu_);
  for (const auto& [physical, r] : unmap_queue_) {
    release_range(physical, r);
    // Erasing from mapped_ does not disturb the loop, which walks unmap_queue_; that one is
    // cleared only after the loop.
    mapped_.erase(physical);
    spdlog::debug("GPUDevice: {:p}~{} unmapped", gpu::as_pointer(physical), r.length);
  }
  unmap_queue_.clear();
}

std::size_t GPUDevice::mapped_count() const {
  std::lock_guard lock(mu_);
  return mapped_.size();
}

// Queued ranges are counted by mapped_count as well until the flush.
std::size_t GPUDevice::queued_count() const {
  std::lock_guard lock(mu_);
  return unmap_queue_.size();
}

// Returns 0 when NVML gives no answer, so callers must not take 0 for a real clock.
std::uint32_t GPUDevice::gpu_clock_mhz() const {
  Runtime& rt = runtime();
  nvmlDevice_t nv = nullptr;
  if (rt.nvmlDeviceGetHandleByUUID(uuid_.c_str(), &nv) != NVML_SUCCESS) {
    spdlog::error("Failed to get NVML Device");
    return 0;
  }
  unsigned mhz = 0;
  if (rt.nvmlDeviceGetClockInfo(nv, NVML_CLOCK_SM, &mhz) != NVML_SUCCESS) {
    spdlog::error("Failed to get GPU clock");
    return 0;
  }
  return mhz;
}

void GPUDevice::lock_gpu_clock(std::uint32_t mhz) const {
  Runtime& rt = runtime();
  nvmlDevice_t nv = nullptr;
  if (rt.nvmlDeviceGetHandleByUUID(uuid_.c_str(), &nv) != NVML_SUCCESS) {
    spdlog::error("Failed to get NVML Device");
    return;
  }
  // The same value as minimum and maximum pins the clock. A failure is logged, not returned.
  if (rt.nvmlDeviceSetGpuLockedClocks(nv, mhz, mhz) != NVML_SUCCESS) {
    spdlog::error("Failed to set GPU clock");
  }
}

// Zeroes the first count entries on the device, then the counter; with 4 entries, 32 bytes are
// copied. Too large a count gives -22, a failed runtime call -5. The host buffer is wiped in full,
// so a pointer handed out by fetch_event_list then reads zeros.
int GPUDevice::clear_event_list(std::uint32_t count) {
  if (count > kMaxEvents) {
    spdlog::error("Invalid event number: {}", count);
    return -22;
  }
  if (int rc = set_current_device(); rc != 0) {
    spdlog::error("{} Failed to select device", "clear_event_list");
    return rc;
  }
  Runtime& rt = runtime();
  cudaStream_t s = nullptr;
  if (cudaError_t e = rt.cudaStreamCreate(&s); e != cudaSuccess) {
    spdlog::error("{} Failed to create copy stream, {}", "clear_event_list",
                  rt.cudaGetErrorString(e));
    return -5;
  }
  auto fail = [&](const std::string& text) {
    spdlog::error("{}", text);
    // Waits for copies already started, since they may still be reading the host buffers.
    rt.cudaStreamSynchronize(s);
    rt.cudaStreamDestroy(s);
    return -5;
  };
  std::fill(events_.begin(), events_.end(), 0);
  // Static because the asynchronous copy may read it after the call that starts it has returned.
  static const std::uint32_t kZero = 0;
  if (cudaError_t e = rt.cudaMemcpyAsync(gpu::as_pointer(cc_event_list_), events_.data(),
                                         8ull * count, cudaMemcpyHostToDevice, s);
      e != cudaSuccess) {
    return fail(fmt::format("Unable to zero out cc_event_list, {}", rt.cudaGetErrorString(e)));
  }
  if (cudaError_t e =
          rt.cudaMemcpyAsync(gpu::as_pointer(cc_event_nr_), &kZero, 4, cudaMemcpyHostToDevice, s);
      e != cudaSuccess) {
    return fail(fmt::format("Unable to zero out cc_event_nr, {}", rt.cudaGetErrorString(e)));
  }
  if (cudaError_t e = rt.cudaStreamSynchronize(s); e != cudaSuccess) {
    return fail(rt.cudaGetErrorString(e));
  }
  rt.cudaStreamDestroy(s);
  return 0;
}

// On 0, events points into events_ and stays meaningful only until the next fetch or clear. No
// lock guards that buffer, so calls must not overlap.
int GPUDevice::fetch_event_list(std::uint32_t& count, const std::uint64_t*& events) {
  if (int rc = set_current_device(); rc != 0) {
    spdlog::error("{} Failed to select device", "fetch_event_list");
    return rc;
  }
  Runtime& rt = runtime();
  cudaStream_t s = nullptr;
  if (cudaError_t e = rt.cudaStreamCreate(&s); e != cudaSuccess) {
    spdlog::error("{} Failed to create copy stream, {}", "fetch_event_list",
                  rt.cudaGetErrorString(e));
    return -5;
  }
  auto done = [&](int rc) {
    // An unfinished copy may still be writing to n, a local variable, so the stream is drained
    // before returning.
    rt.cudaStreamSynchronize(s);
    rt.cudaStreamDestroy(s);
    return rc;
  };
  std::uint32_t n = 0;
  if (cudaError_t e =
          rt.cudaMemcpyAsync(&n, gpu::as_pointer(cc_event_nr_), 4, cudaMemcpyDeviceToHost, s);
      e != cudaSuccess) {
    spdlog::error("{}", rt.cudaGetErrorString(e));
    return done(-5);
  }
  // The count is read only once its copy has completed.
  if (cudaError_t e = rt.cudaStreamSynchronize(s); e != cudaSuccess) {
    spdlog::error("Failed to synchronize stream after fetch event list, {}",
                  rt.cudaGetErrorString(e));
    return done(-5);
  }
  // Set before the checks: an empty list also returns -5, without a log line, and leaves count at
  // 0. Earlier failures leave count as the caller had it.
  count = n;
  if (n == 0) return done(-5);
  if (n > kMaxEvents) {
    spdlog::error("Reported invalid event number: {}", n);
    return done(-5);
  }
  if (cudaError_t e = rt.cudaMemcpyAsync(events_.data(), gpu::as_pointer(cc_event_list_), 8ull * n,
                                         cudaMemcpyDeviceToHost, s);
      e != cudaSuccess) {
    spdlog::error("{}", rt.cudaGetErrorString(e));
    return done(-5);
  }
  if (cudaError_t e = rt.cudaStreamSynchronize(s); e != cudaSuccess) {
    spdlog::error("Failed to synchronize stream after fetch event list, {}",
                  rt.cudaGetErrorString(e));
    return done(-5);
  }
  rt.cudaStreamDestroy(s);
  events = events_.data();
  return 0;
}

}  // namespace zolva
