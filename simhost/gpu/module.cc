/*
 * Registers a module's symbols and kernels under unique, non-empty names; lookups return null for
 * an unknown name.
 */
#include "simhost/gpu/module.h"

#include <stdexcept>

namespace simhost::gpu {

void Module::add_symbol(std::string name, std::uint64_t size) {
  if (name.empty() || size == 0 || symbol(name)) {
    throw std::invalid_argument("bad or duplicate device symbol: " + name);
  }
  symbols_.push_back({std::move(name), size});
}

void Module::add_kernel(KernelDef def) {
  if (def.name.empty() || !def.body || kernels_.count(def.name)) {
    throw std::invalid_argument("bad or duplicate kernel: " + def.name);
  }
  // Copied, not moved, because the name serves both as the map key and inside the stored
  // definition.
  std::string name = def.name;
  kernels_.emplace(std::move(name), std::make_shared<const KernelDef>(std::move(def)));
}

const SymbolDef* Module::symbol(std::string_view name) const {
  for (const SymbolDef& s : symbols_) {
    // Points into the vector, so a later add_symbol may invalidate it.
    if (s.name == name) return &s;
  }
  return nullptr;
}

std::shared_ptr<const KernelDef> Module::kernel(std::string_view name) const {
  auto it = kernels_.find(name);
  return it == kernels_.end() ? nullptr : it->second;
}

}  // namespace simhost::gpu
