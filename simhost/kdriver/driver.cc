/*
 * Creates, shares and tears down the driver object behind the control device, names controllers
 * and posts driver events. Opening goes through a process-wide weak pointer, so the handles alone
 * keep the driver alive and the last one to go runs the destructor. Construction reads the
 * machine's configuration, builds the arena and loads the Opal drives; destruction removes what
 * the driver still owns and journals leaked maps. The two small request handlers at the end answer
 * from configuration only and run with the driver's mutex already held by the dispatcher.
 */
#include "simhost/kdriver/driver.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "simhost/kdriver/driver_internal.h"
#include "simhost/kdriver/wire.h"
#include "simhost/machine/devices.h"
#include "simhost/machine/notify_bus.h"

namespace simhost::kdriver {

using namespace driver_internal;
using nlohmann::json;
using w32::detail::ControlRequest;

namespace {

// Allocated once and not freed, so a handle closed during static destruction still finds a valid
// object; the same holds for the mutex below.
std::weak_ptr<Driver>& current_driver() {
  static auto* w = new std::weak_ptr<Driver>;
  return *w;
}
std::mutex& current_mutex() {
  static auto* m = new std::mutex;
  return *m;
}

}  // namespace

// The subsystem NQN is cut at its first NUL before trimming, so a field of only NULs or spaces
// counts as empty. Version 0 forces the built name even when a subsystem NQN is present. Vendor
// 0x1234 with subsystem vendor 0x0abc gives "nqn.2014.08.org.nvmexpress:12340abc", then serial and
// model.
std::string controller_nqn(const std::string& subnqn, uint32_t version, uint16_t vendor_id,
                           uint16_t subsystem_vendor_id, const std::string& serial,
                           const std::string& model) {
  std::string nqn = rtrim(subnqn.substr(0, subnqn.find('\0')));
  if (!nqn.empty() && version != 0) return nqn;
  std::string built =
      fmt::format("nqn.2014.08.org.nvmexpress:{:04x}{:04x}", vendor_id, subsystem_vendor_id) +
      pad(serial, 20) + pad(model, 40);
  return rtrim(built.substr(0, built.find('\0')));
}

void post_driver_event(const Machine& m, uint32_t code, const std::string& nqn) {
  // The zero fill supplies the closing NUL: a 10-character NQN makes 15 bytes, with the code in
  // 0..3, text in 4..13 and NUL at 14.
  std::vector<uint8_t> data(4 + nqn.size() + 1, 0);
  wire::put32(data.data(), 0, code);
  std::memcpy(data.data() + 4, nqn.data(), nqn.size());
  post_custom_event(m, std::string("\\\\.\\") + kDeviceName, kEventGuid, data, -1);
}

// Members initialise in the order the class declares them: owner_ and config_ need machine_, and
// arena_ needs config_, so keep that order there. opened_ starts the clock that query_info
// measures its start-up delay against.
Driver::Driver(std::shared_ptr<const Machine> machine)
    : machine_(std::move(machine)),
      owner_(*machine_),
      config_(parse_driver_config(machine_->host().raw, machine_->host().cpu.logical_count)),
      arena_(std::make_unique<Arena>(config_)),
      opened_(std::chrono::steady_clock::now()) {
  load_opal();
  machine_->journal().record("kdriver.open", json::object(),
                             {{"arena_bytes", arena_->size()}, {"pool_nodes", config_.pool_nodes}});
}

Driver::~Driver() {
  std::vector<HostMap> left;
  std::set<uint32_t> ids;
  {
    std::lock_guard<std::mutex> g(mutex_);
    for (const auto& [phys, m] : maps_) left.push_back(m);
    ids = own_ids_;
  }
  std::map<uint32_t, std::string> vds;
  {
    std::lock_guard<std::mutex> g(mutex_);
    vds = vds_;
  }
  // The driver's objects go with the last handle, as a handle's cleanup takes them.
  try {
    // Works on copies taken under the lock, with mutex_ released by now. Exceptions stop here
    // because one leaving a destructor would end the process.
    for (uint32_t id : ids) release_instance(id);
    for (const auto& [key, disk] : vds) remove_virtual_disk(*machine_, disk, true);
  } catch (const std::exception&) {
  }
  json list = json::array();
  for (const auto& m : left)
    list.push_back({{"physical", fmt::format("0x{:x}", m.physical)}, {"length", m.length}});
  if (!left.empty())
    machine_->journal().record_violation(
        "kdriver.close", json::object(), {{"leaked_maps", list}},
        fmt::format("{} host-memory map(s) still open at the last close", left.size()));
  else
    machine_->journal().record("kdriver.close", json::object(), {{"leaked_maps", list}});
}

std::shared_ptr<Driver> Driver::open(uint32_t* error) {
  std::shared_ptr<const Machine> m;
  try {
    m = Machine::current();
  } catch (const std::exception&) {
    *error = 21;  // ERROR_NOT_READY
    return nullptr;
  }
  // Held from lookup to publication, so two threads opening at once get the same driver.
  std::lock_guard<std::mutex> g(current_mutex());
  // A live driver is reused only for the same machine root; otherwise a new one takes its place
  // here while old handles keep theirs.
  if (auto d = current_driver().lock(); d && d->machine_->root() == m->root()) return d;
  try {
    if (!parse_driver_config(m->host().raw, m->host().cpu.logical_count).present) {
      *error = 2;  // ERROR_FILE_NOT_FOUND: no such device
      return nullptr;
    }
    auto d = std::make_shared<Driver>(m);
    d->reap_dead_owners();
    current_driver() = d;
    return d;
  } catch (const std::exception& e) {
    m->journal().record_violation("kdriver.open", json::object(), {{"error", 1117}}, e.what());
    *error = 1117;  // ERROR_IO_DEVICE
    return nullptr;
  }
}

std::vector<HostMap> Driver::maps() const {
  std::lock_guard<std::mutex> g(mutex_);
  std::vector<HostMap> out;
  for (const auto& [phys, m] : maps_) out.push_back(m);
  return out;
}

uint32_t Driver::get_cpu_nr(const ControlRequest& req, Reply& r) {
  auto* out = static_cast<uint8_t*>(req.out);
  if (!sizes(req, 0, 4)) return r.bad_sizes(req, 0, 4);
  wire::put32(out, 0, config_.cpu_count);
  r.returned = 4;
  return 0;
}

uint32_t Driver::get_version(const ControlRequest& req, Reply& r) {
  auto* out = static_cast<uint8_t*>(req.out);
  if (!sizes(req, 0, 64)) return r.bad_sizes(req, 0, 64);
  std::memset(out, 0, 64);
  // Copies at most 63 bytes, so the zeroed buffer keeps a NUL at the end even for a longer version
  // string.
  std::memcpy(out, config_.version.data(), std::min<size_t>(config_.version.size(), 63));
  r.returned = 64;
  return 0;
}

}  // namespace simhost::kdriver
