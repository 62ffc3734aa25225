// The emulator's streams, ordering rules and kernel launches.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "simhost/gpu/emulator.h"
#include "simhost/gpu/emulator_device.h"

namespace simhost::gpu {

using namespace zolva::gpu;

// ---- Ordering --------------------------------------------------------------------------------

std::shared_ptr<Emulator::Stream> Emulator::find_stream(cudaStream_t s, int device,
                                                        cudaError_t* err) {
  std::lock_guard lock(mu_);
  auto it = streams_.find(s);
  // A handle that belongs to another device is refused just like an unknown one.
  if (it == streams_.end() || it->second->device != device) {
    *err = cudaErrorInvalidResourceHandle;
    return nullptr;
  }
  *err = cudaSuccess;
  // The shared pointer keeps the stream and its queue alive for the caller after the lock is
  // released, even if another thread destroys the handle meanwhile.
  return it->second;
}

void Emulator::drain_device(Device& d) {
  // Streams are collected under the lock but waited for without it: a persistent grid takes mu_ in
  // run_kernel when it ends, so waiting with the lock held would deadlock. Retired streams count
  // too, as their queued work still runs after the handle is gone.
  std::vector<std::shared_ptr<Stream>> list;
  {
    std::lock_guard lock(mu_);
    for (auto& [h, s] : streams_) {
      if (s->device == d.index) list.push_back(s);
    }
    for (auto& s : retired_) {
      if (s->device == d.index) list.push_back(s);
    }
  }
  for (auto& s : list) s->queue.synchronize();
}

// Makes the default stream's ordering rule hold before work is done on it. A running persistent
// grid on any stream of the device, non-blocking ones included, makes it fail. This is tested
// before any waiting, since a wait for a grid's stream might never return.
cudaError_t Emulator::default_stream_gate(Device& d, const char* fn) {
  std::vector<std::shared_ptr<Stream>> blocking;
  std::string names;
  {
    std::lock_guard lock(mu_);
    // One name per running grid, so two grids of the kernel forever appear as "forever, forever".
    for (const std::string& n : d.running) names += (names.empty() ? "" : ", ") + n;
    for (auto& [h, s] : streams_) {
      if (s->device == d.index && !(s->flags & cudaStreamNonBlocking)) blocking.push_back(s);
    }
  }
  if (!names.empty()) {
    violation(
        fmt::format("{} on the default stream of device {} while the persistent grid {} "
                    "runs: a real GPU waits for the grid, which never ends",
                    fn, d.index, names));
    return cudaErrorIllegalState;
  }
  // The legacy default stream waits for all earlier work of the blocking streams.
  for (auto& s : blocking) s->queue.synchronize();
  return cudaSuccess;
}

// With a null stream, op runs on the calling thread before this returns; otherwise it is queued
// and runs later. Success means only that op was accepted. A kernel that faults still gives
// cudaSuccess here, and its error shows up in a later call through the device's sticky state.
cudaError_t Emulator::run_ordered(Device& d, cudaStream_t stream, const char* fn,
                                  std::function<void()> op, bool background) {
  if (!stream) {
    if (cudaError_t e = default_stream_gate(d, fn)) return e;
    op();
    return cudaSuccess;
  }
  cudaError_t err;
  std::shared_ptr<Stream> s = find_stream(stream, d.index, &err);
  if (!s) return err;
  s->queue.submit(std::move(op), background);
  return cudaSuccess;
}

// ---- Streams ---------------------------------------------------------------------------------

cudaError_t Emulator::cudaStreamCreate(cudaStream_t* stream) {
  return cudaStreamCreateWithFlags(stream, cudaStreamDefault);
}

cudaError_t Emulator::cudaStreamCreateWithFlags(cudaStream_t* stream, unsigned flags) {
  if (cudaError_t e = enter("cudaStreamCreate", {}, true)) return e;
  // Accepts no flags or cudaStreamNonBlocking; any other bit is an error.
  if (!stream || (flags & ~cudaStreamNonBlocking)) return finish(cudaErrorInvalidValue);
  auto s = std::make_shared<Stream>();
  s->device = current().index;
  s->flags = flags;
  // The handle is the Stream's own address, so it must be taken before s is moved into the map.
  auto handle = reinterpret_cast<cudaStream_t>(s.get());
  std::lock_guard lock(mu_);
  streams_.emplace(handle, std::move(s));
  *stream = handle;
  return cudaSuccess;
}

cudaError_t Emulator::cudaStreamDestroy(cudaStream_t stream) {
  if (cudaError_t e = enter("cudaStreamDestroy", {}, false)) return e;
  std::vector<std::shared_ptr<Stream>> done;  // destroyed outside the lock (joins workers)
  {
    std::lock_guard lock(mu_);
    auto it = streams_.find(stream);
    if (!stream || it == streams_.end()) return finish(cudaErrorInvalidResourceHandle);
    // Work already queued still runs; the handle is gone at once.
    retired_.push_back(std::move(it->second));
    streams_.erase(it);
    // Also sweeps streams retired by earlier calls. One whose queue is still busy, say under a
    // persistent grid, stays in retired_ until a later destroy finds it idle.
    for (auto r = retired_.begin(); r != retired_.end();) {
      if ((*r)->queue.idle()) {
        done.push_back(std::move(*r));
        r = retired_.erase(r);
      } else {
        ++r;
      }
    }
  }
  return cudaSuccess;
}

cudaError_t Emulator::cudaStreamSynchronize(cudaStream_t stream) {
  if (cudaError_t e = enter("cudaStreamSynchronize", {}, false)) return e;
  Device& d = current();
  if (!stream) {
    // For the default stream the gate does the waiting itself, and its error is the result when a
    // persistent grid runs.
    return finish_on(d.index, default_stream_gate(d, "cudaStreamSynchronize"));
  }
  cudaError_t err;
  std::shared_ptr<Stream> s = find_stream(stream, d.index, &err);
  if (!s) return finish(err);
  s->queue.synchronize();
  // A kernel fault that happened during the wait is returned here, although cudaSuccess is passed
  // in.
  return finish_on(d.index, cudaSuccess);
}

// Looks at queues without waiting. The default stream is ready when all blocking streams of the
// device are idle.
cudaError_t Emulator::cudaStreamQuery(cudaStream_t stream) {
  if (cudaError_t e = enter("cudaStreamQuery", {}, false)) return e;
  Device& d = current();
  std::vector<std::shared_ptr<Stream>> watch;
  if (!stream) {
    std::lock_guard lock(mu_);
    for (auto& [h, s] : streams_) {
      if (s->device == d.index && !(s->flags & cudaStreamNonBlocking)) watch.push_back(s);
    }
  } else {
    cudaError_t err;
    std::shared_ptr<Stream> s = find_stream(stream, d.index, &err);
    if (!s) return finish(err);
    watch.push_back(std::move(s));
  }
  for (auto& s : watch) {
    // Returned without finish, so not-ready does not become the thread's last error.
    if (!s->queue.idle()) return cudaErrorNotReady;
  }
  return finish_on(d.index, cudaSuccess);
}

// ---- Kernels ---------------------------------------------------------------------------------

int Emulator::max_dynamic_shared(const Device& d, const KernelDef& k) const {
  // Callers hold mu_, which guards d.funcs. A stored 0 counts as set and forbids dynamic shared
  // memory altogether.
  auto it = d.funcs.find(k.name);
  if (it != d.funcs.end() && it->second.max_dynamic_shared >= 0) {
    return it->second.max_dynamic_shared;
  }
  // Without a setting, static and dynamic memory share 48 KiB: 1024 static bytes leave 48128. The
  // test avoids an unsigned wrap when the static part alone is larger.
  return k.static_shared >= 49152 ? 0 : static_cast<int>(49152 - k.static_shared);
}

// Settings are kept per device and kernel name, so a change on one device leaves the others as
// they were.
cudaError_t Emulator::cudaFuncSetAttribute(const char* func, cudaFuncAttribute attr, int value) {
  if (cudaError_t e = enter("cudaFuncSetAttribute", func ? func : "", true)) return e;
  std::shared_ptr<const KernelDef> k = func ? module_.kernel(func) : nullptr;
  if (!k) return finish(cudaErrorInvalidDeviceFunction);
  std::lock_guard lock(mu_);
  Device& d = current();
  switch (attr) {
    case cudaFuncAttributeMaxDynamicSharedMemorySize: {
      // Signed, so that a static size above the opt-in limit gives a negative room and every value
      // is refused. With a limit of 101376 and 1024 static bytes, 100352 is accepted and 100353 is
      // not.
      const long long room = static_cast<long long>(d.props.sharedMemPerBlockOptin) -
                             static_cast<long long>(k->static_shared);
      if (value < 0 || value > room) return finish(cudaErrorInvalidValue);
      d.funcs[k->name].max_dynamic_shared = value;
      return cudaSuccess;
    }
    case cudaFuncAttributePreferredSharedMemoryCarveout:
      // -1 is the default preference. cudaLaunchKernel does not read the carveout;
      // cudaFuncGetAttributes reports it.
      if (value < -1 || value > 100) return finish(cudaErrorInvalidValue);
      d.funcs[k->name].carveout = value;
      return cudaSuccess;
  }
  return finish(cudaErrorInvalidValue);
}

cudaError_t Emulator::cudaFuncGetAttributes(cudaFuncAttributes* attr, const char* func) {
  if (cudaError_t e = enter("cudaFuncGetAttributes", func ? func : "", true)) return e;
  std::shared_ptr<const KernelDef> k = func ? module_.kernel(func) : nullptr;
  if (!k) return finish(cudaErrorInvalidDeviceFunction);
  if (!attr) return finish(cudaErrorInvalidValue);
  std::lock_guard lock(mu_);
  const Device& d = current();
  // Uses find so that a query adds no entry; a kernel with no entry reports the defaults.
  auto it = d.funcs.find(k->name);
  *attr = cudaFuncAttributes{};
  attr->sharedSizeBytes = k->static_shared;
  // The stricter of the kernel's and the device's limit applies: 256 for a kernel that allows 256
  // on a device that allows 1024.
  attr->maxThreadsPerBlock = std::min(k->max_threads_per_block, d.props.maxThreadsPerBlock);
  attr->numRegs = k->num_regs;
  // Compute capability 8.6 becomes 86.
  attr->ptxVersion = d.props.major * 10 + d.props.minor;
  attr->binaryVersion = attr->ptxVersion;
  attr->maxDynamicSharedSizeBytes = max_dynamic_shared(d, *k);
  attr->preferredShmemCarveout =
      it == d.funcs.end() ? cudaSharedmemCarveoutDefault : it->second.carveout;
  return cudaSuccess;
}

// Checks everything before anything is queued, so a refused launch leaves no trace in d.running.
// The arguments are copied, the grid is recorded if it is persistent, and run_ordered then runs or
// queues run_kernel.
cudaError_t Emulator::cudaLaunchKernel(const char* func, dim3 grid, dim3 block, void** args,
                                       size_t shared_mem, cudaStream_t stream) {
  if (cudaError_t e = enter("cudaLaunchKernel", func ? func : "", true)) return e;
  std::shared_ptr<const KernelDef> k = func ? module_.kernel(func) : nullptr;
  if (!k) return finish(cudaErrorInvalidDeviceFunction);
  Device& d = current();
  const cudaDeviceProp& p = d.props;
  // Multiplied in 64 bits: a block of 65536 x 65536 x 1 gives 4294967296, where 32 bits would wrap
  // to 0.
  const unsigned long long threads = 1ull * block.x * block.y * block.z;
  // Each dimension can be legal while the product is not: 32 x 32 x 2 is 2048 threads, too many
  // for a device that allows 1024.
  if (!grid.x || !grid.y || !grid.z || !block.x || !block.y || !block.z ||
      grid.x > static_cast<unsigned>(p.maxGridSize[0]) ||
      grid.y > static_cast<unsigned>(p.maxGridSize[1]) ||
      grid.z > static_cast<unsigned>(p.maxGridSize[2]) ||
      block.x > static_cast<unsigned>(p.maxThreadsDim[0]) ||
      block.y > static_cast<unsigned>(p.maxThreadsDim[1]) ||
      block.z > static_cast<unsigned>(p.maxThreadsDim[2]) ||
      threads > static_cast<unsigned>(p.maxThreadsPerBlock)) {
    spdlog::debug("simhost gpu: launch {}: bad configuration ({}, {}, {}) x ({}, {}, {})", func,
                  grid.x, grid.y, grid.z, block.x, block.y, block.z);
    return finish(cudaErrorInvalidConfiguration);
  }
  // The block fits the device but not this kernel, which has its own error code: 512 threads for a
  // kernel limited to 256 end here.
  if (threads > static_cast<unsigned>(k->max_threads_per_block)) {
    return finish(cudaErrorLaunchOutOfResources);
  }
  {
    std::lock_guard lock(mu_);
    if (shared_mem > static_cast<size_t>(max_dynamic_shared(d, *k))) {
      spdlog::debug("simhost gpu: launch {}: {} bytes of dynamic shared memory, at most {}", func,
                    shared_mem, max_dynamic_shared(d, *k));
      return finish(cudaErrorInvalidValue);
    }
  }
  std::vector<std::vector<unsigned char>> values;
  if (!k->params.empty() && !args) return finish(cudaErrorInvalidValue);
  for (size_t i = 0; i < k->params.size(); ++i) {
    if (!args[i]) return finish(cudaErrorInvalidValue);
    const auto* b = static_cast<const unsigned char*>(args[i]);
    // params[i] is the argument's size in bytes. Copying now lets the caller reuse or drop its
    // variables while the kernel is still queued.
    values.emplace_back(b, b + k->params[i]);
  }
  // Refused early because run_ordered would run the body on the calling thread, which would then
  // be stuck until the grid ended.
  if (k->persistent && !stream) {
    violation(
        fmt::format("persistent grid {} launched on the default stream of device {}: it "
                    "would block every blocking stream for its whole life",
                    k->name, d.index));
    return finish(cudaErrorIllegalState);
  }
  const int dev = d.index;
  if (k->persistent) {
    cudaError_t err;
    // An unknown stream is caught before the grid is counted as running.
    if (!find_stream(stream, dev, &err)) return finish(err);
    std::lock_guard lock(mu_);
    // Must come before the launch: a grid that ended quickly would find no entry to erase, and one
    // added afterwards would block the default stream for good. It also makes the grid count as
    // running while it is still queued.
    d.running.insert(k->name);
  }
  // Holding k as a shared pointer keeps the kernel definition alive until the queued work has run.
  auto op = [this, dev, k, grid, block, shared_mem, v = std::move(values)]() mutable {
    run_kernel(dev, k, grid, block, shared_mem, std::move(v));
  };
  cudaError_t e = run_ordered(d, stream, "cudaLaunchKernel", std::move(op), k->persistent);
  if (e != cudaSuccess && k->persistent) {
    std::lock_guard lock(mu_);
    // The stream can vanish between the check above and the submit, so the entry is taken back.
    // Erasing by iterator removes one entry; erasing by name would drop every running grid of this
    // kernel.
    d.running.erase(d.running.find(k->name));
  }
  return finish(e);
}

// Runs on the calling thread for the default stream and from the stream's queue otherwise. Nobody
// receives a return value, so a failure is recorded as the device's sticky error.
void Emulator::run_kernel(int device, std::shared_ptr<const KernelDef> def, dim3 grid, dim3 block,
                          size_t shared, std::vector<std::vector<unsigned char>> args) {
  Device& d = *devices_[device];
  cudaError_t err = cudaSuccess;
  std::string why;
  // why stays empty on this path, so the earlier fault is not recorded a second time.
  if (d.sticky.load()) {
    err = static_cast<cudaError_t>(d.sticky.load());  // queued behind a fault: never runs
  } else {
    try {
      KernelContext ctx(*def, device, grid, block, shared, std::move(args), memory_, d.symbols,
                        d.stop);
      // A DeviceFault brings its own error code; everything else the body throws becomes
      // cudaErrorLaunchFailure. No exception from the body travels on to the queue or the
      // launching caller.
      def->body(ctx);
    } catch (const DeviceFault& f) {
      err = f.error();
      why = f.what();
    } catch (const std::exception& e) {
      err = cudaErrorLaunchFailure;
      why = e.what();
    } catch (...) {
      err = cudaErrorLaunchFailure;
      why = "unknown exception";
    }
  }
  // Reached on every path, including a skipped or faulted grid, so that no ended grid keeps
  // default_stream_gate failing.
  if (def->persistent) {
    std::lock_guard lock(mu_);
    auto it = d.running.find(def->name);
    if (it != d.running.end()) d.running.erase(it);
  }
  if (!why.empty()) set_sticky(device, err, fmt::format("kernel {}: {}", def->name, why));
}

}  // namespace simhost::gpu
