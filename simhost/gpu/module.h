// A GPU module as the emulator loads it: device symbols (name, size) and kernels, each kernel a
// host implementation of the device code with the launch limits of the real one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace simhost::gpu {

class KernelContext;

struct SymbolDef {
  std::string name;
  std::uint64_t size = 0;  // bytes; zero-initialised in device memory when a context is made
};

struct KernelDef {
  std::string name;
  std::vector<std::size_t> params;  // size in bytes of each parameter, in order
  std::size_t static_shared = 0;    // static shared memory per block, bytes
  int max_threads_per_block = 1024;
  int num_regs = 32;
  // A persistent grid runs until its body returns on its own (or the device stops it); it runs
  // on its stream's worker thread, one host thread per grid. Other kernels run in stream order
  // and are expected to return promptly.
  bool persistent = false;
  // Emulates the whole grid. Runs on one host thread; must not catch DeviceFault.
  std::function<void(KernelContext&)> body;
};

class Module {
 public:
  // Both throw std::invalid_argument on a duplicate or empty name.
  void add_symbol(std::string name, std::uint64_t size);
  void add_kernel(KernelDef def);

  const SymbolDef* symbol(std::string_view name) const;
  std::shared_ptr<const KernelDef> kernel(std::string_view name) const;
  const std::vector<SymbolDef>& symbols() const { return symbols_; }

 private:
  std::vector<SymbolDef> symbols_;
  std::map<std::string, std::shared_ptr<const KernelDef>, std::less<>> kernels_;
};

}  // namespace simhost::gpu
