// The emulator's core: call bookkeeping, devices, properties, limits, versions, errors, reset.
#include "simhost/gpu/emulator.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "simhost/gpu/emulator_device.h"

namespace simhost::gpu {

using namespace zolva::gpu;

namespace {

// Source of the serial that keys each emulator's per-thread state. An address would not do as the
// key: a later emulator could be built at the same place and inherit the device and last error a
// thread left behind.
std::atomic<std::uint64_t> g_serial{1};

std::vector<std::uint64_t> memory_sizes(const GpuConfig& c) {
  std::vector<std::uint64_t> v;
  for (const DeviceConfig& d : c.devices) v.push_back(d.memory_bytes);
  return v;
}

// Starts at index 4 to skip the "GPU-" prefix, then turns each pair of hex digits into one byte
// and steps over dashes: "GPU-7a6f6c76-..." gives 0x7a, 0x6f, 0x6c, 0x76. It stops after 16 bytes
// or when no full pair is left, and bytes it did not reach keep their old value.
void uuid_bytes(const std::string& text, cudaUUID_t* out) {
  size_t k = 0;
  for (size_t i = 4; i + 1 < text.size() && k < 16;) {
    if (text[i] == '-') {
      ++i;
      continue;
    }
    unsigned v = 0;
    std::sscanf(text.c_str() + i, "%2x", &v);
    out->bytes[k++] = static_cast<unsigned char>(v);
    i += 2;
  }
}

// The order of the tests matters: 8.6 gives 1536 while 8.0 falls through to 2048, as do 7.0 and
// 9.0.
int threads_per_sm(int major, int minor) {
  if (major == 7 && minor == 5) return 1024;
  if ((major == 8 && minor != 0) || major >= 12) return 1536;
  return 2048;
}

}  // namespace

// props is a snapshot taken at construction. Compute mode, driver model and SM clock can change
// later and live in their own fields, so readers should go through props_of(), which lays the
// current values over this snapshot.
Emulator::Device::Device(int i, const DeviceConfig& c)
    : index(i), cfg(c), stack_limit(c.stack_size), sm_clock_mhz(c.sm_clock_mhz) {
  persistent = {c.compute_mode, c.tcc, c.pending_tcc};
  // Has to come before the fields are filled in. Whatever is not assigned below, including uuid
  // bytes that were not decoded, then reads as zero.
  std::memset(&props, 0, sizeof props);
  std::snprintf(props.name, sizeof props.name, "%s", c.name.c_str());
  uuid_bytes(c.uuid, &props.uuid);
  props.totalGlobalMem = c.memory_bytes;
  props.sharedMemPerBlock = 49152;
  // A configured value of 0 means "not given" and selects the default for the compute capability.
  props.sharedMemPerBlockOptin = c.shared_mem_per_block_optin
                                     ? c.shared_mem_per_block_optin
                                     : default_shared_optin(c.cc_major, c.cc_minor);
  // 1 KiB more than one block may opt in to: 101376 gives 102400.
  props.sharedMemPerMultiprocessor = props.sharedMemPerBlockOptin + 1024;
  props.regsPerBlock = 65536;
  props.warpSize = 32;
  props.maxThreadsPerBlock = 1024;
  props.maxThreadsDim[0] = 1024;
  props.maxThreadsDim[1] = 1024;
  props.maxThreadsDim[2] = 64;
  props.maxGridSize[0] = 0x7fffffff;
  props.maxGridSize[1] = 65535;
  props.maxGridSize[2] = 65535;
  // clockRate is in kHz, the configuration in MHz: 1500 becomes 1500000.
  props.clockRate = static_cast<int>(c.sm_clock_mhz) * 1000;
  props.major = c.cc_major;
  props.minor = c.cc_minor;
  props.multiProcessorCount = c.multiprocessors;
  props.maxThreadsPerMultiProcessor = threads_per_sm(c.cc_major, c.cc_minor);
  props.computeMode = c.compute_mode;
  props.pciBusID = static_cast<int>(c.pci_bus);
  props.pciDeviceID = static_cast<int>(c.pci_device);
  props.pciDomainID = static_cast<int>(c.pci_domain);
  props.tccDriver = c.tcc ? 1 : 0;
  props.canMapHostMemory = 1;
  props.unifiedAddressing = 1;
  props.asyncEngineCount = 2;
  props.integrated = 0;
}

// memory_ and faults_ are built from the member config_, because the parameter has been moved from
// by then. This relies on config_ being declared before them in the class, as members are
// initialised in declaration order.
Emulator::Emulator(GpuConfig config, Module module)
    : serial_(g_serial.fetch_add(1)),
      config_(std::move(config)),
      module_(std::move(module)),
      memory_(memory_sizes(config_)),
      faults_(config_.faults) {
  // Without a runtime version of its own the emulator takes the driver's, so the runtime > driver
  // check in enter_for() passes.
  if (config_.runtime_version == 0) config_.runtime_version = config_.driver_version;
  for (size_t i = 0; i < config_.devices.size(); ++i) {
    // The uuid must be settled before the Device is built, since its constructor decodes the text
    // into props.
    if (config_.devices[i].uuid.empty())
      config_.devices[i].uuid = default_uuid(static_cast<unsigned>(i));
    devices_.push_back(std::make_unique<Device>(static_cast<int>(i), config_.devices[i]));
  }
}

Emulator::~Emulator() {
  // Raised before any waiting, so that a grid running until it is told to stop cannot keep
  // synchronize() below from returning.
  for (auto& d : devices_) d->stop.raise();
  std::vector<std::shared_ptr<Stream>> all;
  {
    // The lock covers only the move of the streams into a local list. Waiting for them while
    // holding mu_ could deadlock, as queued work may need mu_ itself, for instance to record a
    // violation.
    std::lock_guard lock(mu_);
    for (auto& [h, s] : streams_) all.push_back(s);
    all.insert(all.end(), retired_.begin(), retired_.end());
    streams_.clear();
    retired_.clear();
  }
  for (auto& s : all) s->queue.synchronize();
  all.clear();  // joins the workers
}

// ---- Bookkeeping -----------------------------------------------------------------------------

Emulator::ThreadState& Emulator::thread_state() {
  // Each thread has its own current device and last error per emulator, created on first use as
  // device 0 and cudaSuccess. No lock is needed, since no other thread sees the map.
  thread_local std::unordered_map<std::uint64_t, ThreadState> states;
  return states[serial_];
}

// Does not check the index. Callers must know that a device exists, through a successful enter()
// or a test of devices_; cudaSetDevice() stores only indexes that passed enter_for().
Emulator::Device& Emulator::current() {
  return *devices_[thread_state().device];
}

// cudaErrorNotReady is an answer rather than a failure, so it is returned without being recorded.
// Success does not clear an earlier error; that is left to cudaGetLastError() and a reset.
cudaError_t Emulator::finish(cudaError_t e) {
  if (e != cudaSuccess && e != cudaErrorNotReady) thread_state().last = e;
  return e;
}

// For calls that have waited for queued work: it may have poisoned the device after enter()
// looked, so a success is checked against the sticky error once more. An error passed in takes
// precedence.
cudaError_t Emulator::finish_on(int device, cudaError_t e) {
  if (e == cudaSuccess) {
    int s = devices_[device]->sticky.load();
    if (s) e = static_cast<cudaError_t>(s);
  }
  return finish(e);
}

// With no devices, index 0 is passed on and enter_for() answers cudaErrorNoDevice.
cudaError_t Emulator::enter(const char* fn, std::string_view subject, bool context) {
  return enter_for(fn, subject, devices_.empty() ? 0 : thread_state().device, context);
}

// The order of the checks decides which error a caller sees: injected fault, driver, no device,
// bad index, sticky error, context. The fault injector comes first, so a call is counted even when
// a later check refuses it, and a fault can be injected on a machine without driver or devices.
cudaError_t Emulator::enter_for(const char* fn, std::string_view subject, int device,
                                bool context) {
  const bool valid = device >= 0 && static_cast<size_t>(device) < devices_.size();
  if (auto injected = faults_.on_call(fn, subject)) {
    auto e = static_cast<cudaError_t>(*injected);
    // set_sticky() indexes devices_ unchecked, hence the test of valid. The empty reason keeps an
    // injected error out of the violations, which are meant for mistakes of the host code.
    if (cuda_error_is_sticky(e) && valid) set_sticky(device, e, "");
    spdlog::debug("simhost gpu: {}: injected error {}", fn, *injected);
    return finish(e);
  }
  // A runtime newer than the driver is refused: runtime 12020 on driver 11039 fails, 11000 on
  // 11039 passes.
  if (!config_.driver || config_.runtime_version > config_.driver_version) {
    return finish(cudaErrorInsufficientDriver);
  }
  // Must precede the index check: without devices no index is valid, and the caller would get
  // cudaErrorInvalidDevice instead.
  if (devices_.empty()) return finish(cudaErrorNoDevice);
  if (!valid) return finish(cudaErrorInvalidDevice);
  Device& d = *devices_[device];
  if (int s = d.sticky.load()) return finish(static_cast<cudaError_t>(s));
  driver_initialised_.store(true);
  if (context) {
    if (cudaError_t e = ensure_context(d)) return finish(e);
  }
  return cudaSuccess;
}

// Holding mu_ throughout keeps two threads from both placing the symbols. The compute mode matters
// only while there is no context, so prohibiting a device later does not disturb an existing one.
cudaError_t Emulator::ensure_context(Device& d) {
  std::lock_guard lock(mu_);
  if (d.context) return cudaSuccess;
  if (d.persistent.compute_mode == cudaComputeModeProhibited) return cudaErrorDevicesUnavailable;
  // Filled locally and moved into the device only when every symbol has its memory. On failure the
  // symbols placed so far are released and context stays false, so the next call that needs a
  // context tries again.
  SymbolTable table;
  for (const SymbolDef& s : module_.symbols()) {
    std::uint64_t a = memory_.allocate(d.index, s.size, AllocKind::kSymbol);
    if (!a) {
      for (auto& [name, inst] : table) memory_.release(inst.addr, AllocKind::kSymbol);
      spdlog::error("simhost gpu: device {} has too little memory for the module's symbols",
                    d.index);
      return cudaErrorMemoryAllocation;
    }
    table.emplace(s.name, SymbolInstance{a, s.size});
  }
  d.symbols = std::move(table);
  d.context = true;
  return cudaSuccess;
}

// May be called from several threads at once; the exchange from 0 lets exactly one of them raise
// the stop signal and report. With a reason given, the caller must not hold mu_, because
// violation() locks it and std::mutex is not recursive.
void Emulator::set_sticky(int device, cudaError_t e, const std::string& why) {
  Device& d = *devices_[device];
  int expected = 0;
  if (!d.sticky.compare_exchange_strong(expected, e)) return;  // the first error stays
  d.stop.raise();                                              // a poisoned context ends every grid
  if (!why.empty()) {
    violation(fmt::format("device {}: {} ({}): {}", device, cuda_error_string(e),
                          cuda_error_name(e), why));
  }
}

void Emulator::violation(const std::string& text) {
  spdlog::error("simhost gpu: {}", text);
  std::lock_guard lock(mu_);
  violations_.push_back(text);
}

std::vector<std::string> Emulator::violations() const {
  std::lock_guard lock(mu_);
  return violations_;
}

// ---- Devices, flags, properties, limits, versions ------------------------------------------

cudaError_t Emulator::cudaGetDeviceCount(int* count) {
  if (!count) return finish(cudaErrorInvalidValue);
  *count = 0;
  // Does without enter(), so the count is available even when the thread's device has a sticky
  // error. On every failure from here on the caller finds 0 in *count.
  if (auto injected = faults_.on_call("cudaGetDeviceCount", {})) {
    return finish(static_cast<cudaError_t>(*injected));
  }
  if (!config_.driver || config_.runtime_version > config_.driver_version) {
    return finish(cudaErrorInsufficientDriver);
  }
  if (devices_.empty()) return finish(cudaErrorNoDevice);
  *count = device_count();
  return cudaSuccess;
}

cudaError_t Emulator::cudaSetDevice(int device) {
  // Checks the target device, not the current one, so a thread can leave a poisoned device for a
  // healthy one. On failure the thread stays where it was. The context is created here, so a
  // prohibited device without one is refused at this point.
  if (cudaError_t e = enter_for("cudaSetDevice", {}, device, true)) return e;
  thread_state().device = device;
  return cudaSuccess;
}

cudaError_t Emulator::cudaGetDevice(int* device) {
  if (!device) return finish(cudaErrorInvalidValue);
  if (cudaError_t e = enter("cudaGetDevice", {}, false)) return e;
  *device = thread_state().device;
  return cudaSuccess;
}

cudaError_t Emulator::cudaSetDeviceFlags(unsigned flags) {
  if (cudaError_t e = enter("cudaSetDeviceFlags", {}, false)) return e;
  // The low three bits each name a scheduling mode and at most one may be set. x & (x - 1) clears
  // the lowest set bit: 4 gives 0 and passes, 3 gives 2 and is refused, and 0 passes.
  const unsigned schedule = flags & 0x07;
  if ((flags & ~0x1fu) || (schedule & (schedule - 1))) return finish(cudaErrorInvalidValue);
  std::lock_guard lock(mu_);
  current().flags = flags;
  return cudaSuccess;
}

cudaError_t Emulator::cudaGetDeviceFlags(unsigned* flags) {
  if (!flags) return finish(cudaErrorInvalidValue);
  if (cudaError_t e = enter("cudaGetDeviceFlags", {}, false)) return e;
  std::lock_guard lock(mu_);
  *flags = current().flags;
  return cudaSuccess;
}

// Returns a copy made under the lock, so callers can read it without holding mu_. The index is not
// checked here; both callers have been through enter_for().
cudaDeviceProp Emulator::props_of(int device) const {
  std::lock_guard lock(mu_);
  const Device& d = *devices_[device];
  cudaDeviceProp p = d.props;
  p.computeMode = d.persistent.compute_mode;
  p.tccDriver = d.persistent.tcc ? 1 : 0;
  p.clockRate = static_cast<int>(d.sm_clock_mhz) * 1000;
  return p;
}

cudaError_t Emulator::cudaGetDeviceProperties(cudaDeviceProp* prop, int device) {
  if (!prop) return finish(cudaErrorInvalidValue);
  if (cudaError_t e = enter_for("cudaGetDeviceProperties", {}, device, false)) return e;
  *prop = props_of(device);
  return cudaSuccess;
}

cudaError_t Emulator::cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device) {
  if (!value) return finish(cudaErrorInvalidValue);
  if (cudaError_t e = enter_for("cudaDeviceGetAttribute", {}, device, false)) return e;
  // Taken from the same source as cudaGetDeviceProperties(), so the two calls agree. An attribute
  // without a case below leaves *value untouched.
  const cudaDeviceProp p = props_of(device);
  switch (attr) {
    case cudaDevAttrMaxThreadsPerBlock:
      *value = p.maxThreadsPerBlock;
      break;
    case cudaDevAttrMaxSharedMemoryPerBlock:
      *value = static_cast<int>(p.sharedMemPerBlock);
      break;
    case cudaDevAttrWarpSize:
      *value = p.warpSize;
      break;
    case cudaDevAttrClockRate:
      *value = p.clockRate;
      break;
    case cudaDevAttrMultiProcessorCount:
      *value = p.multiProcessorCount;
      break;
    case cudaDevAttrCanMapHostMemory:
      *value = p.canMapHostMemory;
      break;
    case cudaDevAttrComputeMode:
      *value = p.computeMode;
      break;
    case cudaDevAttrPciBusId:
      *value = p.pciBusID;
      break;
    case cudaDevAttrPciDeviceId:
      *value = p.pciDeviceID;
      break;
    case cudaDevAttrTccDriver:
      *value = p.tccDriver;
      break;
    case cudaDevAttrUnifiedAddressing:
      *value = p.unifiedAddressing;
      break;
    case cudaDevAttrPciDomainId:
      *value = p.pciDomainID;
      break;
    case cudaDevAttrComputeCapabilityMajor:
      *value = p.major;
      break;
    case cudaDevAttrComputeCapabilityMinor:
      *value = p.minor;
      break;
    case cudaDevAttrMaxSharedMemoryPerBlockOptin:
      *value = static_cast<int>(p.sharedMemPerBlockOptin);
      break;
    default:
      return finish(cudaErrorInvalidValue);
  }
  return cudaSuccess;
}

cudaError_t Emulator::cudaDeviceGetLimit(size_t* value, cudaLimit limit) {
  if (!value) return finish(cudaErrorInvalidValue);
  if (cudaError_t e = enter("cudaDeviceGetLimit", {}, true)) return e;
  // Locked only after enter(), because ensure_context() takes mu_ as well and would deadlock.
  // finish() is fine under the lock, as it touches only the thread's own state.
  std::lock_guard lock(mu_);
  Device& d = current();
  switch (limit) {
    case cudaLimitStackSize:
      *value = d.stack_limit;
      break;
    case cudaLimitPrintfFifoSize:
      *value = d.printf_fifo;
      break;
    case cudaLimitMallocHeapSize:
      *value = d.malloc_heap;
      break;
    default:
      return finish(cudaErrorUnsupportedLimit);
  }
  return cudaSuccess;
}

cudaError_t Emulator::cudaDeviceSetLimit(cudaLimit limit, size_t value) {
  if (cudaError_t e = enter("cudaDeviceSetLimit", {}, true)) return e;
  std::lock_guard lock(mu_);
  Device& d = current();
  switch (limit) {
    case cudaLimitStackSize:
      // Local memory per thread is at most 512 KiB on every supported architecture.
      if (value > (512u << 10)) return finish(cudaErrorInvalidValue);
      // Rounds up to a multiple of 16: 1000 becomes 1008. The 512 KiB bound is itself such a
      // multiple, so rounding cannot exceed it.
      d.stack_limit = (value + 15) / 16 * 16;
      break;
    case cudaLimitPrintfFifoSize:
      d.printf_fifo = value;
      break;
    case cudaLimitMallocHeapSize:
      d.malloc_heap = value;
      break;
    default:
      return finish(cudaErrorUnsupportedLimit);
  }
  return cudaSuccess;
}

cudaError_t Emulator::cudaDriverGetVersion(int* version) {
  if (!version) return finish(cudaErrorInvalidValue);
  // Neither version call looks at driver presence, the version match or devices as enter() does,
  // so a host can still read both numbers when other calls fail with cudaErrorInsufficientDriver.
  if (auto injected = faults_.on_call("cudaDriverGetVersion", {})) {
    return finish(static_cast<cudaError_t>(*injected));
  }
  *version = config_.driver ? config_.driver_version : 0;  // 0: no driver installed
  return cudaSuccess;
}

cudaError_t Emulator::cudaRuntimeGetVersion(int* version) {
  if (!version) return finish(cudaErrorInvalidValue);
  if (auto injected = faults_.on_call("cudaRuntimeGetVersion", {})) {
    return finish(static_cast<cudaError_t>(*injected));
  }
  *version = config_.runtime_version;
  return cudaSuccess;
}

// ---- Errors ----------------------------------------------------------------------------------

cudaError_t Emulator::cudaGetLastError() {
  ThreadState& t = thread_state();
  cudaError_t e = t.last;
  // Cleared even if a sticky error is returned below. The sticky error itself belongs to the
  // device, so each further call reports it again until the device is reset.
  t.last = cudaSuccess;
  if (!devices_.empty()) {
    if (int s = devices_[t.device]->sticky.load()) return static_cast<cudaError_t>(s);
  }
  return e;
}

cudaError_t Emulator::cudaPeekAtLastError() {
  ThreadState& t = thread_state();
  if (!devices_.empty()) {
    // A sticky error hides the thread's own last error, which stays stored.
    if (int s = devices_[t.device]->sticky.load()) return static_cast<cudaError_t>(s);
  }
  return t.last;
}

// ---- Device-wide synchronisation and reset ---------------------------------------------------

cudaError_t Emulator::cudaDeviceSynchronize() {
  if (cudaError_t e = enter("cudaDeviceSynchronize", {}, false)) return e;
  Device& d = current();
  if (cudaError_t e = default_stream_gate(d, "cudaDeviceSynchronize")) return finish(e);
  // The gate drained the blocking streams; the device waits for the non-blocking ones too.
  drain_device(d);
  // Draining may have run a copy that poisoned the device, so success is not certain yet.
  return finish_on(d.index, cudaSuccess);
}

cudaError_t Emulator::cudaDeviceReset() {
  // Does not go through enter(), which would return the sticky error and so block the one call
  // that clears it.
  if (auto injected = faults_.on_call("cudaDeviceReset", {})) {
    return finish(static_cast<cudaError_t>(*injected));
  }
  if (!config_.driver) return finish(cudaErrorInsufficientDriver);
  if (devices_.empty()) return finish(cudaErrorNoDevice);
  Device& d = current();
  // Stop first, then drain: a grid that runs until it is stopped would otherwise hold the drain up
  // for good.
  d.stop.raise();
  drain_device(d);
  // Collects the last references held by the emulator, so that the streams end outside mu_ and
  // their workers can still take the lock while finishing.
  std::vector<std::shared_ptr<Stream>> dropped;
  {
    std::lock_guard lock(mu_);
    for (auto it = streams_.begin(); it != streams_.end();) {
      if (it->second->device == d.index) {
        dropped.push_back(it->second);
        it = streams_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto it = retired_.begin(); it != retired_.end();) {
      if ((*it)->device == d.index) {
        dropped.push_back(*it);
        it = retired_.erase(it);
      } else {
        ++it;
      }
    }
  }
  dropped.clear();  // drained above: joins the workers
  // Only after the workers are joined, so that no queued operation still uses the memory being
  // dropped.
  memory_.reset_device(d.index);
  {
    std::lock_guard lock(mu_);
    // The next call that needs a context places the symbols anew, so addresses obtained before the
    // reset must not be used. Compute mode, driver model and SM clock are left as they are, like
    // driver settings that outlive a process.
    d.context = false;
    d.symbols.clear();
    d.funcs.clear();
    d.flags = 0;
    d.stack_limit = d.cfg.stack_size;
    d.printf_fifo = 1 << 20;
    d.malloc_heap = 8 << 20;
    d.running.clear();
    d.sticky.store(0);
  }
  // Lowered last, once the old streams are gone and the sticky error is cleared; from here on new
  // grids can run. Only the calling thread's last error is cleared, other threads keep theirs.
  d.stop.lower();
  thread_state().last = cudaSuccess;
  return cudaSuccess;
}

void Emulator::stop_grids() {
  // Every device is signalled before the first drain, so all grids wind down together and none is
  // waited for unsignalled.
  for (auto& d : devices_) d->stop.raise();
  for (auto& d : devices_) drain_device(*d);
  for (auto& d : devices_) {
    if (!d->sticky.load()) d->stop.lower();  // a poisoned device keeps its grids stopped
  }
}

// ---- Inspection and control ------------------------------------------------------------------

int Emulator::sticky_error(int device) const {
  // at() throws std::out_of_range for a bad index, here and in the accessors below, where a
  // runtime call would return an error code. sticky is atomic and needs no lock.
  return devices_.at(device)->sticky.load();
}

int Emulator::primary_ctx_refs(int device) const {
  std::lock_guard lock(mu_);
  return devices_.at(device)->primary_refs;
}

int Emulator::running_grids(int device) const {
  std::lock_guard lock(mu_);
  return static_cast<int>(devices_.at(device)->running.size());
}

std::size_t Emulator::stream_count(int device) const {
  std::lock_guard lock(mu_);
  // Streams in retired_, destroyed while still busy, are not counted.
  return static_cast<std::size_t>(std::count_if(
      streams_.begin(), streams_.end(), [&](const auto& s) { return s.second->device == device; }));
}

void Emulator::set_sm_clock(int device, unsigned mhz) {
  std::lock_guard lock(mu_);
  // Shows up in clockRate from the next props_of() on; props itself is not rewritten.
  devices_.at(device)->sm_clock_mhz = mhz;
}

Emulator::LockedClocks Emulator::locked_clocks(int device) const {
  std::lock_guard lock(mu_);
  return devices_.at(device)->locks;
}

DevicePersistentState Emulator::persistent_state(int device) const {
  std::lock_guard lock(mu_);
  return devices_.at(device)->persistent;
}

void Emulator::set_state_listener(std::function<void(int, const DevicePersistentState&)> fn) {
  std::lock_guard lock(mu_);
  // There is one slot: a new listener replaces the old one, and an empty function turns
  // notification off.
  state_listener_ = std::move(fn);
}

// Listener and state are copied under the lock and the call is made without it, so a listener may
// call back into methods that lock mu_, such as persistent_state(), or replace itself.
void Emulator::notify_state(int device) {
  std::function<void(int, const DevicePersistentState&)> fn;
  DevicePersistentState s;
  {
    std::lock_guard lock(mu_);
    fn = state_listener_;
    s = devices_[device]->persistent;
  }
  if (fn) fn(device, s);
}

// A range that does not translate copies nothing and leaves dst as it was; there is no partial
// read.
bool Emulator::peek(int device, std::uint64_t addr, void* dst, std::size_t n) const {
  AddressSpace::Access a = memory_.access();
  void* p = a.translate(device, addr, n, false);
  if (p) std::memcpy(dst, p, n);
  return p != nullptr;
}

bool Emulator::poke(int device, std::uint64_t addr, const void* src, std::size_t n) {
  AddressSpace::Access a = memory_.access();
  void* p = a.translate(device, addr, n, true);
  if (p) std::memcpy(p, src, n);
  return p != nullptr;
}

}  // namespace simhost::gpu
