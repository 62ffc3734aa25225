#include "simhost/kdriver/driver.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <optional>
#include <thread>

#include "simhost/kdriver/wire.h"
#include "simhost/machine/devices.h"
#include "simhost/machine/faults.h"
#include "simhost/machine/notify_bus.h"
#include "simhost/opal/opal_drive_config.h"
#include "w32/errors.h"

namespace simhost::kdriver {

using nlohmann::json;
using w32::detail::ControlRequest;

namespace wire {
const char* code_name(uint32_t code) {
  switch (code) {
    case kGetDmaPool:
      return "IOCTL_GET_DMA_POOL";
    case kHostMemMap:
      return "IOCTL_HOST_MEM_MAP";
    case kHostMemUnmap:
      return "IOCTL_HOST_MEM_UNMAP";
    case kGetPreallocMem:
      return "IOCTL_GET_PREALLOC_MEM";
    case kQueryInfo:
      return "IOCTL_PCI_NVME_QUERY_INFO";
    case kDealloc:
      return "IOCTL_PCI_NVME_DEALLOC";
    case kNvmeReset:
      return "IOCTL_PCI_NVME_RESET";
    case kAllocId:
      return "IOCTL_ALLOC_ID";
    case kFreeId:
      return "IOCTL_FREE_ID";
    case kBlkCreate:
      return "IOCTL_BLK_CREATE";
    case kBlkDestroy:
      return "IOCTL_BLK_DESTROY";
    case kBlkReset:
      return "IOCTL_BLK_RESET";
    case kDgCreate:
      return "IOCTL_DG_CREATE";
    case kDgDestroy:
      return "IOCTL_DG_DESTROY";
    case kVdCreate:
      return "IOCTL_VD_CREATE";
    case kVdDestroy:
      return "IOCTL_VD_DESTROY";
    case kVdResume:
      return "IOCTL_VD_RESUME";
    case kGetCpuNr:
      return "IOCTL_GET_CPU_NR";
    case kDgReset:
      return "IOCTL_DG_RESET";
    case kDblfwSetup:
      return "IOCTL_DBLFW_SETUP";
    case kDblfwClear:
      return "IOCTL_DBLFW_CLEAR";
    case kGetVersion:
      return "IOCTL_GET_VERSION";
    case kForceKmem:
      return "IOCTL_FORCEKMEM_SET";
    case kInternalIo:
      return "IOCTL_PCI_INTERNAL_IO";
    case kOpalSend:
      return "IOCTL_SED_SECURITY_SEND";
    case kOpalRecv:
      return "IOCTL_SED_SECURITY_RECV";
    case kPdDgidSet:
      return "IOCTL_PD_DGID_SET";
    case kCtrlerDisable:
      return "IOCTL_PCI_NVME_CTRLER_DISABLE";
    case kServiceIrp:
      return "IOCTL_MINIPORT_PROCESS_SERVICE_IRP";
    default:
      return "unknown";
  }
}
}  // namespace wire

namespace {

constexpr uint32_t kInvalidParameter = 87;    // ERROR_INVALID_PARAMETER
constexpr size_t kJournalHexLimit = 1 << 16;  // request bytes journalled in full up to this size
constexpr uint64_t kMetadataReserve = 64ull << 20;

std::string rtrim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

std::string pad(std::string s, size_t n) {
  s.resize(n, ' ');
  return s;
}

std::string narrow16(const uint8_t* p, size_t at, size_t max_chars, bool* terminated) {
  std::string out;
  *terminated = false;
  for (size_t i = 0; i < max_chars; ++i) {
    uint16_t c = wire::u16(p, at + 2 * i);
    if (c == 0) {
      *terminated = true;
      break;
    }
    out += c < 0x80 ? static_cast<char>(c) : '?';
  }
  return out;
}

std::weak_ptr<Driver>& current_driver() {
  static auto* w = new std::weak_ptr<Driver>;
  return *w;
}
std::mutex& current_mutex() {
  static auto* m = new std::mutex;
  return *m;
}

uint64_t capacity_sectors(uint64_t namespace_bytes) {
  const uint64_t rounded = namespace_bytes / 4096 * 4096;
  return rounded > kMetadataReserve ? (rounded - kMetadataReserve) / 512 : 0;
}

std::string vd_disk_id(uint32_t key) {
  return fmt::format("dg{}-vd{}", key >> 16, key & 0xFFFF);
}

}  // namespace

struct Driver::Reply {
  json result;  // null until a member is set ([] and update() make it an object)
  // The host-memory range of a map or unmap request, journalled as "physical" and "length":
  // kept apart from result so that the thousands of them at every start of the service build
  // no JSON.
  struct Range {
    uint64_t physical, length;
  };
  std::optional<Range> range;
  std::string violation;
  uint32_t returned = 0;
  uint32_t refuse(std::string why, uint32_t error = kInvalidParameter) {
    violation = std::move(why);
    return error;
  }
};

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

namespace {
std::string nqn_of(const NvmeControllerNode& c) {
  const auto& k = c.config;
  return controller_nqn(k.subnqn, k.version, k.vendor_id, k.subsystem_vendor_id, k.serial, k.model);
}
}  // namespace

void post_driver_event(const Machine& m, uint32_t code, const std::string& nqn) {
  std::vector<uint8_t> data(4 + nqn.size() + 1, 0);
  wire::put32(data.data(), 0, code);
  std::memcpy(data.data() + 4, nqn.data(), nqn.size());
  post_custom_event(m, std::string("\\\\.\\") + kDeviceName, kEventGuid, data, -1);
}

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
  std::lock_guard<std::mutex> g(current_mutex());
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

void Driver::load_opal() {
  load_opal_drives(machine_, opal_);
}

void load_opal_drives(const std::shared_ptr<const Machine>& machine_, OpalDriveSet& opal_) {
  const json& host = machine_->host().raw;
  if (!host.contains("nvme") || !host.at("nvme").is_array()) return;
  json state = machine_->state().read();
  const auto& list = host.at("nvme");
  for (size_t i = 0; i < list.size(); ++i) {
    const json& c = list[i];
    if (!c.is_object() || !c.contains("opal")) continue;
    const std::string name = c.value("name", fmt::format("nvme{}", i));
    const json& o = c.at("opal");
    const std::string member = fmt::format("nvme[{}].opal", i);
    if (!o.is_object())
      throw HostConfigError(fmt::format("host.json: member '{}': must be an object", member));
    OpalDriveConfig cfg;
    cfg.supported = o.value("supported", true);
    cfg.locked = o.value("locked", false);
    cfg.password = o.value("password", std::string());
    if (o.contains("answer_delay_ms"))
      cfg.answer_delay_ms = static_cast<uint32_t>(
          parse_number(o.at("answer_delay_ms"), member + ".answer_delay_ms", 600000));
    if (o.contains("base_comid"))
      cfg.base_comid =
          static_cast<uint16_t>(parse_number(o.at("base_comid"), member + ".base_comid", 0xFFFF));
    if (o.contains("tper_session"))
      cfg.tper_session = static_cast<uint32_t>(
          parse_number(o.at("tper_session"), member + ".tper_session", 0xFFFFFFFF));
    if (o.contains("set_status"))
      cfg.set_status =
          static_cast<uint8_t>(parse_number(o.at("set_status"), member + ".set_status", 0xFF));
    if (o.contains("malformed")) {
      auto mf = o.at("malformed").is_string()
                    ? parse_opal_malformed(o.at("malformed").get<std::string>())
                    : std::nullopt;
      if (!mf)
        throw HostConfigError(fmt::format(
            "host.json: member '{}.malformed': must be none, compacket_length, truncated_tokens "
            "or discovery_overrun",
            member));
      cfg.malformed = *mf;
    }
    if (state.contains("opal_locked") && state["opal_locked"].contains(name) &&
        state["opal_locked"][name].is_boolean())
      cfg.locked = state["opal_locked"][name].get<bool>();
    auto drive = opal_.add(name, cfg);
    std::shared_ptr<const Machine> m = machine_;
    drive->set_lock_listener([m, name](bool locked) {
      try {
        m->state().update([&](json& s) { s["opal_locked"][name] = locked; });
      } catch (const std::exception&) {
      }
    });
  }
}

void opal_power_cycle(const std::shared_ptr<const Machine>& m) {
  OpalDriveSet set;
  load_opal_drives(m, set);
  set.lock_all();
}

std::vector<HostMap> Driver::maps() const {
  std::lock_guard<std::mutex> g(mutex_);
  std::vector<HostMap> out;
  for (const auto& [phys, m] : maps_) out.push_back(m);
  return out;
}

int Driver::controller_of_instance(uint32_t instance) const {
  for (const auto& c : list_nvme_controllers(*machine_))
    if (c.binding == NvmeBinding::kProduct && c.present && c.instance == instance)
      return static_cast<int>(c.index);
  return -1;
}

namespace {
// A `kdriver_ids` entry: {"id": N, "owner": TOKEN}.
std::optional<uint32_t> id_of(const json& e) {
  if (!e.is_object() || !e.contains("id") || !e["id"].is_number_unsigned()) return std::nullopt;
  return e["id"].get<uint32_t>();
}
std::string owner_of(const json& e) {
  return e.is_object() && e.contains("owner") && e["owner"].is_string()
             ? e["owner"].get<std::string>()
             : std::string();
}
}  // namespace

int Driver::alloc_instance() {
  // Controllers keep their instance once bound; ids of fake and block drives are recorded in
  // state.json (kdriver_ids) so that a controller bound meanwhile does not take one of them.
  int got = -1;
  machine_->state().update([&](json& s) {
    std::set<uint32_t> used = used_driver_instances(s);
    used.insert(own_ids_.begin(), own_ids_.end());
    for (uint32_t i = 0; i < kMaxControllers && got < 0; ++i)
      if (!used.count(i)) got = static_cast<int>(i);
    if (got < 0) return;
    json& ids = s["kdriver_ids"];
    if (!ids.is_array()) ids = json::array();
    ids.push_back({{"id", got}, {"owner", owner_.token()}});
  });
  return got;
}

void Driver::release_instance(uint32_t id) {
  own_ids_.erase(id);
  machine_->state().update([&](json& s) {
    if (!s.contains("kdriver_ids") || !s["kdriver_ids"].is_array()) return;
    json kept = json::array();
    for (const auto& v : s["kdriver_ids"])
      if (!(id_of(v) == id && owner_of(v) == owner_.token())) kept.push_back(v);
    s["kdriver_ids"] = kept;
  });
}

void Driver::reap_dead_owners() {
  const json s = machine_->state().read();
  std::map<std::string, bool> alive;  // owner token -> its process lives
  auto lives = [&](const std::string& token) {
    auto it = alive.find(token);
    if (it == alive.end())
      it = alive.emplace(token, token == owner_.token() || mark_alive(*machine_, token)).first;
    return it->second;
  };
  std::vector<std::string> dead_disks;
  if (s.contains("virtual_disks") && s["virtual_disks"].is_object())
    for (const auto& [id, v] : s["virtual_disks"].items())
      if (v.is_object() && v.contains("owner") && v["owner"].is_string() &&
          !lives(v["owner"].get<std::string>()))
        dead_disks.push_back(id);
  bool dead_ids = false;
  if (s.contains("kdriver_ids") && s["kdriver_ids"].is_array())
    for (const auto& v : s["kdriver_ids"]) dead_ids = dead_ids || !id_of(v) || !lives(owner_of(v));
  if (dead_ids) {
    machine_->state().update([&](json& st) {
      if (!st.contains("kdriver_ids") || !st["kdriver_ids"].is_array()) return;
      json kept = json::array();
      for (const auto& v : st["kdriver_ids"])
        if (id_of(v) && lives(owner_of(v))) kept.push_back(v);
      st["kdriver_ids"] = kept;
    });
  }
  for (const auto& id : dead_disks) remove_virtual_disk(*machine_, id, true);
  if (dead_ids || !dead_disks.empty())
    machine_->journal().record("kdriver.reap", json::object(),
                               {{"virtual_disks", dead_disks}, {"ids", dead_ids}});
}

namespace {

// Text appended to a std::string or a JournalText alike.
template <class Out>
void put(Out& out, std::string_view s) {
  out.append(s.data(), s.data() + s.size());
}

// Appends "0x" and v in upper-case hexadecimal ("0x42404").
template <class Out>
void put_hex32(Out& out, uint32_t v) {
  char buf[8];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, 16);
  put(out, "0x");
  for (char* c = buf; c != end; ++c) out.push_back(static_cast<char>(std::toupper(*c)));
}

std::string_view to_view(const JournalText& t) {
  return {t.data(), t.size()};
}

template <class T>
void put_number(JournalText& out, T v, int base = 10) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, base);
  put(out, std::string_view(buf, static_cast<size_t>(end - buf)));
}

}  // namespace

uint32_t Driver::control(const ControlRequest& req, uint32_t* returned) {
  Reply r;
  uint32_t error = 0;
  // The args object as text, members in key order: code, in, in_len, in_redacted, name, op,
  // out_len. Names and hex digits need no escaping. Written directly because the service's
  // start and stop map and unmap some ten thousand ranges, each journalled. Its request bytes
  // are taken before the request runs: input and output may share one buffer.
  const size_t in_journalled = std::min<size_t>(req.in_size, kJournalHexLimit);
  JournalText args;
  put(args, "{\"code\":\"");
  put_hex32(args, req.code);
  args.push_back('"');
  if (req.code != wire::kOpalSend) {
    put(args, ",\"in\":\"");
    append_hex(args, req.in, in_journalled);
    args.push_back('"');
  }
  put(args, ",\"in_len\":");
  put_number(args, req.in_size);
  const uint32_t point_code = req.code == wire::kServiceIrp && req.in_size >= 4
                                  ? wire::u32(static_cast<const uint8_t*>(req.in), 0)
                                  : req.code;
  std::string point = "ioctl.";
  put_hex32(point, point_code);
  if (auto hit = hit_fault(*machine_, point, wire::code_name(point_code))) {
    error = hit->error;
  } else {
    try {
      error = dispatch(req, r);
    } catch (const std::exception& e) {
      error = 1117;  // ERROR_IO_DEVICE
      r.violation = std::string("driver failure: ") + e.what();
    }
  }
  if (error) r.returned = 0;
  *returned = r.returned;
  if (auto red = r.result.find("in_redacted"); red != r.result.end()) {
    if (red->is_string()) {
      put(args, ",\"in_redacted\":\"");
      put(args, red->get_ref<const std::string&>());
      args.push_back('"');
    }
    r.result.erase(red);
  }
  put(args, ",\"name\":\"");
  put(args, wire::code_name(req.code));
  args.push_back('"');
  // A request wrapped in the service IRP also names the operation it carries.
  if (point_code != req.code) {
    put(args, ",\"op\":\"");
    put(args, wire::code_name(point_code));
    args.push_back('"');
  }
  put(args, ",\"out_len\":");
  put_number(args, req.out_size);
  args.push_back('}');
  // The result object, members in key order: a map or unmap's is written directly.
  JournalText result;
  if (r.range && r.result.empty()) {
    put(result, "{\"error\":");
    put_number(result, error);
    put(result, ",\"length\":");
    put_number(result, r.range->length);
    put(result, ",\"physical\":\"0x");
    put_number(result, r.range->physical, 16);
    put(result, "\",\"returned\":");
    put_number(result, r.returned);
    result.push_back('}');
  } else {
    if (r.range) {
      r.result["physical"] = fmt::format("0x{:x}", r.range->physical);
      r.result["length"] = r.range->length;
    }
    r.result["error"] = error;
    r.result["returned"] = r.returned;
    append_compact_json(result, r.result);
  }
  if (!r.violation.empty()) {
    const std::string_view why = r.violation;
    machine_->journal().record_line("kdriver.ioctl", to_view(args), to_view(result), &why);
  } else {
    machine_->journal().record_line("kdriver.ioctl", to_view(args), to_view(result));
  }
  return error;
}

uint32_t Driver::dispatch(const ControlRequest& req, Reply& r) {
  const auto* in = static_cast<const uint8_t*>(req.in);
  auto* out = static_cast<uint8_t*>(req.out);
  auto sizes = [&](uint32_t want_in, uint32_t want_out) {
    return req.in_size == want_in && req.out_size == want_out;
  };
  auto bad_sizes = [&](uint32_t want_in, uint32_t want_out) {
    return r.refuse(fmt::format("{} wants {} input and {} output bytes, got {} and {}",
                                wire::code_name(req.code), want_in, want_out, req.in_size,
                                req.out_size));
  };
  std::lock_guard<std::mutex> g(mutex_);
  switch (req.code) {
    case wire::kGetDmaPool: {
      if (!sizes(0, kDmaPoolBytes)) return bad_sizes(0, kDmaPoolBytes);
      std::memcpy(out, arena_->dma_pool().data(), kDmaPoolBytes);
      r.returned = kDmaPoolBytes;
      return 0;
    }
    case wire::kGetPreallocMem: {
      const uint32_t n = kPreallocEntries * 8;
      if (!sizes(0, n)) return bad_sizes(0, n);
      std::memcpy(out, arena_->prealloc_table().data(), n);
      r.returned = n;
      return 0;
    }
    case wire::kHostMemMap: {
      if (!sizes(24, 24)) return bad_sizes(24, 24);
      const uint64_t phys = wire::u64(in, 0), len = wire::u64(in, 16);
      r.range = Reply::Range{phys, len};
      if (wire::u64(in, 8) != 0) return r.refuse("mapped-address field of a map request is not 0");
      uint8_t* host = arena_->host(phys, len);
      const uint64_t regs_end = kPhysBase + kMaxControllers * kRegisterWindow;
      if (host && phys < regs_end) {
        const int owner = Arena::register_owner(phys, len);
        const auto ctrls = list_nvme_controllers(*machine_);
        if (owner < 0 || static_cast<size_t>(owner) >= ctrls.size()) host = nullptr;
      }
      if (!host) return r.refuse("range lies outside driver memory and register pages");
      const uint64_t mapped = reinterpret_cast<uintptr_t>(host);
      std::memmove(out, in, 24);
      wire::put64(out, 8, mapped);
      maps_.emplace(phys, HostMap{phys, mapped, len});
      r.returned = 24;
      return 0;
    }
    case wire::kHostMemUnmap: {
      if (!sizes(24, 0)) return bad_sizes(24, 0);
      const uint64_t phys = wire::u64(in, 0), mapped = wire::u64(in, 8), len = wire::u64(in, 16);
      r.range = Reply::Range{phys, len};
      auto [first, last] = maps_.equal_range(phys);
      auto it = std::find_if(first, last, [&](const auto& e) {
        return e.second.mapped == mapped && e.second.length == len;
      });
      if (it == last) return r.refuse("unmap of a range that is not mapped");
      maps_.erase(it);
      return 0;
    }
    case wire::kQueryInfo:
      return query_info(req, r);
    case wire::kDealloc:
    case wire::kCtrlerDisable:
    case wire::kDblfwClear: {
      if (!sizes(4, 0)) return bad_sizes(4, 0);
      const uint32_t inst = wire::u32(in, 0);
      r.result["instance"] = inst;
      const int ctrl = controller_of_instance(inst);
      if (ctrl < 0) return r.refuse(fmt::format("instance {} is no bound controller", inst), 55);
      if (req.code == wire::kDblfwClear) {
        dblfw_.erase(inst);
      } else if (req.code == wire::kDealloc) {
        // Deallocates the drive's capacity; the metadata area behind it stays.
        const auto node = find_nvme_controller(*machine_, std::to_string(ctrl));
        const uint64_t bytes = capacity_sectors(node->config.size) * 512;
        int fd = ::open(node->image.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) return r.refuse(fmt::format("cannot open {}", node->image), 1117);
        int rc = ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, bytes);
        ::close(fd);
        if (rc != 0) return 1117;
        r.result["deallocated"] = bytes;
      }
      return 0;
    }
    case wire::kNvmeReset:
    case wire::kBlkReset: {
      if (!sizes(8, 0)) return bad_sizes(8, 0);
      const uint32_t dg = wire::u32(in, 0), inst = wire::u32(in, 4);
      r.result["dg_id"] = dg;
      r.result["instance"] = inst;
      const bool known =
          req.code == wire::kNvmeReset ? controller_of_instance(inst) >= 0 : blk_.count(inst) != 0;
      if (!known) return r.refuse(fmt::format("instance {} is not known", inst), 55);
      return 0;
    }
    case wire::kAllocId: {
      if (!sizes(0, 4)) return bad_sizes(0, 4);
      const int id = alloc_instance();
      if (id < 0) return 8;  // ERROR_NOT_ENOUGH_MEMORY: no free instance
      own_ids_.insert(static_cast<uint32_t>(id));
      wire::put32(out, 0, static_cast<uint32_t>(id));
      r.result["instance"] = id;
      r.returned = 4;
      return 0;
    }
    case wire::kFreeId: {
      if (!sizes(4, 0)) return bad_sizes(4, 0);
      const uint32_t inst = wire::u32(in, 0);
      r.result["instance"] = inst;
      if (!own_ids_.count(inst) || blk_.count(inst))
        return r.refuse(fmt::format("instance {} was not allocated by IOCTL_ALLOC_ID", inst));
      release_instance(inst);
      return 0;
    }
    case wire::kBlkCreate:
      return blk_create(req, r);
    case wire::kBlkDestroy: {
      if (!sizes(4, 0)) return bad_sizes(4, 0);
      const uint32_t inst = wire::u32(in, 0);
      r.result["instance"] = inst;
      if (!blk_.erase(inst)) return r.refuse(fmt::format("no block device {}", inst), 55);
      release_instance(inst);
      return 0;
    }
    case wire::kServiceIrp:
      return service_irp(req, r);
    case wire::kGetCpuNr: {
      if (!sizes(0, 4)) return bad_sizes(0, 4);
      wire::put32(out, 0, config_.cpu_count);
      r.returned = 4;
      return 0;
    }
    case wire::kDblfwSetup: {
      if (!sizes(12, 0)) return bad_sizes(12, 0);
      const uint32_t inst = wire::u32(in, 0), queues = wire::u32(in, 4), dg = wire::u32(in, 8);
      r.result.update({{"instance", inst}, {"queues", queues}, {"dg_id", dg}});
      if (controller_of_instance(inst) < 0)
        return r.refuse(fmt::format("instance {} is no bound controller", inst), 55);
      if (queues == 0 || queues > 65) return r.refuse("queue count outside 1..65");
      dblfw_[inst] = {queues, dg};
      return 0;
    }
    case wire::kGetVersion: {
      if (!sizes(0, 64)) return bad_sizes(0, 64);
      std::memset(out, 0, 64);
      std::memcpy(out, config_.version.data(), std::min<size_t>(config_.version.size(), 63));
      r.returned = 64;
      return 0;
    }
    case wire::kForceKmem: {
      if (!sizes(223, 0)) return bad_sizes(223, 0);
      std::string nqn;
      if (!wire::text(in, 0, 223, &nqn) || nqn.empty())
        return r.refuse("NQN is empty or not zero-terminated");
      if (!wire::zeros(in, nqn.size(), 223 - nqn.size()))
        return r.refuse("bytes behind the NQN are not 0");
      r.result["nqn"] = nqn;
      forcekmem_.insert(nqn);
      return 0;
    }
    case wire::kPdDgidSet: {
      if (!sizes(228, 0)) return bad_sizes(228, 0);
      std::string nqn;
      if (!wire::text(in, 0, 224, &nqn) || nqn.empty())
        return r.refuse("NQN is empty or not zero-terminated");
      if (!wire::zeros(in, nqn.size(), 224 - nqn.size()))
        return r.refuse("bytes behind the NQN are not 0");
      const uint32_t dg = wire::u32(in, 224);
      r.result.update({{"nqn", nqn}, {"dg_id", dg}});
      if (dg > 3) return r.refuse("drive-group id outside 0..3");
      pd_dgid_[nqn] = dg;
      return 0;
    }
    case wire::kInternalIo:
      return internal_io(req, r);
    case wire::kOpalSend:
    case wire::kOpalRecv:
      return opal(req, r);
    default:
      return r.refuse(fmt::format("unknown control code 0x{:X}", req.code), 1);
  }
}

uint32_t Driver::query_info(const ControlRequest& req, Reply& r) {
  if (req.in_size != 384 || req.out_size != 384)
    return r.refuse(fmt::format("IOCTL_PCI_NVME_QUERY_INFO wants 384 bytes each way, got {} and {}",
                                req.in_size, req.out_size));
  const auto* in = static_cast<const uint8_t*>(req.in);
  std::string nqn;
  if (!wire::text(in, 76, 223, &nqn) || nqn.empty())
    return r.refuse("NQN at 76 is empty or not zero-terminated");
  r.result["nqn"] = nqn;
  if (!wire::zeros(in, 0, 76) || !wire::zeros(in, 76 + nqn.size(), 384 - 76 - nqn.size()))
    return r.refuse("request bytes outside the NQN are not 0");
  std::optional<NvmeControllerNode> ctrl;
  for (auto& c : list_nvme_controllers(*machine_))
    if (c.binding == NvmeBinding::kProduct && c.present && nqn_of(c) == nqn) ctrl = c;
  if (!ctrl) return r.refuse(fmt::format("no bound controller has NQN {}", nqn), 55);
  uint8_t reply[384] = {};
  const bool starting = std::chrono::steady_clock::now() - opened_ <
                        std::chrono::milliseconds(config_.query_delay_ms);
  const uint64_t cap = starting ? 0 : capacity_sectors(ctrl->config.size);
  wire::put64(reply, 0, Arena::register_phys(ctrl->index));
  wire::put64(reply, 16, cap);
  wire::put32(reply, 24, ctrl->instance);
  wire::put32(reply, 28, config_.nrq);
  wire::put16(reply, 32, static_cast<uint16_t>(config_.db_stride));
  wire::put16(reply, 34, config_.forced_dblfwd || forcekmem_.count(nqn) ? 1 : 0);
  wire::put16(reply, 36, static_cast<uint16_t>(config_.qlen));
  wire::put16(reply, 38, static_cast<uint16_t>(config_.mdts));
  wire::put16(reply, 40, static_cast<uint16_t>(ctrl->config.lba_shift));
  wire::put16(reply, 42, 0);
  std::memcpy(reply + 76, nqn.data(), nqn.size());
  const std::string model = pad(ctrl->config.model, 40);
  std::memcpy(reply + 299, model.data(), 40);
  wire::put32(reply, 368, config_.timeout_ms);
  wire::put32(reply, 372, 1);
  std::memcpy(req.out, reply, 384);
  r.returned = 384;
  r.result.update(
      {{"instance", ctrl->instance}, {"capacity", cap}, {"controller", ctrl->config.name}});
  return 0;
}

uint32_t Driver::blk_create(const ControlRequest& req, Reply& r) {
  if (req.in_size != 776 || req.out_size != 776)
    return r.refuse(fmt::format("IOCTL_BLK_CREATE wants 776 bytes each way, got {} and {}",
                                req.in_size, req.out_size));
  const auto* in = static_cast<const uint8_t*>(req.in);
  const uint32_t queues = wire::u32(in, 4);
  bool terminated = false;
  const std::string pdo = narrow16(in, 264, 256, &terminated);
  r.result.update({{"queues", queues}, {"pdo_name", pdo}});
  if (wire::u32(in, 0) != 0) return r.refuse("instance field of the request is not 0");
  if (in[8] != 0) return r.refuse("device path field was not emptied");
  if (!terminated || pdo.empty()) return r.refuse("PDO name is empty or not zero-terminated");
  if (queues == 0 || queues > 65) return r.refuse("queue count outside 1..65");
  bool present = false;
  // PDO names as the device tree shows them (DEVPKEY_Device_PDOName of a disk node).
  for (const auto& d : list_disks(*machine_))
    present = present || fmt::format("\\Device\\{:08X}", 0x40 + d.number) == pdo;
  for (const auto& c : list_nvme_controllers(*machine_)) present = present || c.pdo_name == pdo;
  for (const auto& [inst, name] : blk_)
    if (name == pdo) return r.refuse(fmt::format("{} already has block device {}", pdo, inst), 183);
  if (!present) return r.refuse(fmt::format("PDO name {} names no present disk", pdo), 2);
  const int id = alloc_instance();
  if (id < 0) return 8;
  own_ids_.insert(static_cast<uint32_t>(id));
  blk_[static_cast<uint32_t>(id)] = pdo;
  std::memmove(req.out, req.in, 776);
  wire::put32(static_cast<uint8_t*>(req.out), 0, static_cast<uint32_t>(id));
  r.returned = 776;
  r.result["instance"] = id;
  return 0;
}

uint32_t Driver::service_irp(const ControlRequest& req, Reply& r) {
  const auto* in = static_cast<const uint8_t*>(req.in);
  if (req.in_size < 16 || req.in_size != req.out_size)
    return r.refuse(
        fmt::format("service request of {} input and {} output bytes", req.in_size, req.out_size));
  const uint32_t code = wire::u32(in, 0), len = wire::u32(in, 4);
  r.result.update({{"inner", wire::code_name(code)}, {"payload_len", len}});
  uint32_t want = 0;
  switch (code) {
    case wire::kDgCreate:
      want = 16;
      break;
    case wire::kDgDestroy:
    case wire::kVdDestroy:
    case wire::kDgReset:
      want = 4;
      break;
    case wire::kVdResume:
      want = 8;
      break;
    case wire::kVdCreate:
      want = 392;
      break;
    default:
      return r.refuse(fmt::format("service request for unknown code 0x{:X}", code), 1);
  }
  if (len != want || req.in_size != 16 + want)
    return r.refuse(fmt::format("{} wants a payload of {} bytes in a {}-byte buffer, got {} in {}",
                                wire::code_name(code), want, 16 + want, len, req.in_size));
  const uint8_t* p = in + 8;
  switch (code) {
    case wire::kDgCreate: {
      const uint64_t size = wire::u64(p, 0);
      const uint32_t dg = wire::u32(p, 8);
      r.result.update({{"dg_id", dg}, {"size_blocks", size}});
      if (dg > 3) return r.refuse("drive-group id outside 0..3");
      if (wire::u32(p, 12) != 0) return r.refuse("reserved field of DG create is not 0");
      if (size == 0) return r.refuse("drive group of size 0");
      if (dgs_.count(dg)) return r.refuse(fmt::format("drive group {} exists", dg), 183);
      dgs_[dg] = size;
      return 0;
    }
    case wire::kDgDestroy:
    case wire::kDgReset: {
      const uint32_t dg = wire::u32(p, 0);
      r.result["dg_id"] = dg;
      if (!dgs_.count(dg)) return r.refuse(fmt::format("no drive group {}", dg), 55);
      if (code == wire::kDgDestroy) {
        for (auto it = vds_.begin(); it != vds_.end();) {
          if ((it->first >> 16) == dg) {
            remove_virtual_disk(*machine_, it->second, true);
            vd_state_.erase(it->first);
            it = vds_.erase(it);
          } else {
            ++it;
          }
        }
        dgs_.erase(dg);
      }
      return 0;
    }
    case wire::kVdCreate:
      return vd_create(p, r);
    case wire::kVdDestroy: {
      const uint32_t key = wire::u32(p, 0);
      r.result["vd_key"] = key;
      auto it = vds_.find(key);
      if (it == vds_.end()) return r.refuse(fmt::format("no virtual drive 0x{:x}", key), 55);
      remove_virtual_disk(*machine_, it->second, true);
      vds_.erase(it);
      vd_state_.erase(key);
      return 0;
    }
    case wire::kVdResume: {
      const uint32_t key = wire::u32(p, 0), flag = wire::u32(p, 4);
      r.result.update({{"vd_key", key}, {"state_flag", flag}});
      if (!vds_.count(key)) return r.refuse(fmt::format("no virtual drive 0x{:x}", key), 55);
      if (flag > 1) return r.refuse("state flag is neither 0 nor 1");
      vd_state_[key] = flag;
      return 0;
    }
  }
  return 1;
}

uint32_t Driver::vd_create(const uint8_t* p, Reply& r) {
  const uint64_t offset = wire::u64(p, 0), length = wire::u64(p, 8);
  const uint32_t dg = wire::u32(p, 16), vd = wire::u32(p, 20);
  std::string nqn;
  const bool nqn_ok = wire::text(p, 68, 223, &nqn);
  const std::string serial(reinterpret_cast<const char*>(p + 331), 20);
  r.result.update({{"dg_id", dg},
                   {"vd_id", vd},
                   {"offset_blocks", offset},
                   {"length_blocks", length},
                   {"online", wire::u32(p, 24)},
                   {"max_transfer_kib", wire::u32(p, 28)},
                   {"parity_data", wire::u32(p, 32)},
                   {"nqn", nqn},
                   {"model", std::string(reinterpret_cast<const char*>(p + 291), 40)},
                   {"serial", serial},
                   {"firmware", std::string(reinterpret_cast<const char*>(p + 351), 8)},
                   {"nguid", to_hex(p + 359, 16)},
                   {"eui64", to_hex(p + 375, 8)},
                   {"mdts", p[383]},
                   {"redundant", p[384]},
                   {"byte385", p[385]},
                   {"no_forced_dblfwd", p[386]}});
  if (!nqn_ok || nqn.empty()) return r.refuse("NQN at 68 is empty or not zero-terminated");
  if (!wire::zeros(p, 36, 32) || !wire::zeros(p, 387, 5) || p[385] != 0)
    return r.refuse("reserved bytes of VD create are not 0");
  if (!wire::zeros(p, 68 + nqn.size(), 223 - nqn.size()))
    return r.refuse("bytes behind the NQN are not 0");
  if (vd > 7) return r.refuse("virtual-drive id outside 0..7");
  auto g = dgs_.find(dg);
  if (g == dgs_.end()) return r.refuse(fmt::format("no drive group {}", dg), 55);
  if (length == 0 || offset > g->second || length > g->second - offset)
    return r.refuse("virtual drive does not fit its drive group");
  if (p[383] < 5 || p[383] > 9) return r.refuse("transfer-size exponent outside 5..9");
  const uint32_t key = dg << 16 | vd;
  if (vds_.count(key)) return r.refuse(fmt::format("virtual drive 0x{:x} exists", key), 183);
  VirtualDiskSpec want;
  want.id = vd_disk_id(key);
  want.size = length * 4096;
  want.serial = rtrim(serial);
  want.name_string = nqn;  // the disk names the virtual drive by its NQN
  want.owner = owner_.token();
  add_virtual_disk(*machine_, want);
  vds_[key] = want.id;
  r.result["disk"] = want.id;
  return 0;
}

// The cache flush of internal I/O: the namespace's image is synced to its file.
uint32_t Driver::flush_namespace(uint32_t inst, Reply& r) {
  const int ctrl = controller_of_instance(inst);
  if (ctrl < 0) return 55;
  const auto node = find_nvme_controller(*machine_, std::to_string(ctrl));
  if (!node) return 55;
  int fd = ::open(node->image.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return r.refuse(fmt::format("cannot open {}", node->image), 1117);
  const int rc = ::fsync(fd);
  ::close(fd);
  r.result["flushed"] = rc == 0;
  return rc == 0 ? 0 : 29;  // ERROR_WRITE_FAULT
}

uint32_t Driver::internal_io(const ControlRequest& req, Reply& r) {
  if (req.in_size < 40) return r.refuse("internal I/O request shorter than its 40-byte header");
  const auto* in = static_cast<const uint8_t*>(req.in);
  const uint32_t pd = wire::u32(in, 0), inst = wire::u32(in, 4), type = wire::u32(in, 8);
  const uint64_t buffer = wire::u64(in, 16), offset = wire::u64(in, 24), length = wire::u64(in, 32);
  r.result.update(
      {{"pd_id", pd}, {"instance", inst}, {"type", type}, {"offset", offset}, {"length", length}});
  if (wire::u32(in, 12) != 0) return r.refuse("reserved field of internal I/O is not 0");
  (void)buffer;
  switch (type) {
    case 0:
      if (req.in_size != 40 || req.out_size != length)
        return r.refuse("a read sends 40 bytes and receives its length");
      break;
    case 1:
      if (req.in_size != 40 + length || req.out_size != 0)
        return r.refuse("a write sends 40 bytes and its data, and receives nothing");
      break;
    case 2:
      if (req.in_size != 40 || req.out_size != 0)
        return r.refuse("a request without data sends 40 bytes and receives nothing");
      return flush_namespace(inst, r);
    default:
      return r.refuse(fmt::format("internal I/O type {} is unknown", type));
  }
  const int ctrl = controller_of_instance(inst);
  if (ctrl < 0) return r.refuse(fmt::format("instance {} is no bound controller", inst), 55);
  const auto node = find_nvme_controller(*machine_, std::to_string(ctrl));
  if (offset > node->config.size || length > node->config.size - offset)
    return r.refuse("internal I/O beyond the namespace", 25);  // ERROR_SEEK
  if (auto drive = opal_.find(node->config.name);
      drive && drive->is_locked(offset, length, type == 1)) {
    r.result["locked"] = true;
    return 19;  // ERROR_WRITE_PROTECT: the range is locked
  }
  // A write into the metadata area (the configuration copies) may be made slow, so that a test
  // can stop the service while a save rewrites the copies.
  if (type == 1 && config_.metadata_write_delay_ms != 0 &&
      offset >= capacity_sectors(node->config.size) * 512)
    std::this_thread::sleep_for(std::chrono::milliseconds(config_.metadata_write_delay_ms));
  int fd = ::open(node->image.c_str(), (type == 1 ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) return r.refuse(fmt::format("cannot open {}", node->image), 1117);
  uint64_t done = 0;
  while (done < length) {
    ssize_t n = type == 1 ? ::pwrite(fd, in + 40 + done, length - done, offset + done)
                          : ::pread(fd, static_cast<uint8_t*>(req.out) + done, length - done,
                                    offset + done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<uint64_t>(n);
  }
  ::close(fd);
  if (done < length) {
    if (type == 0) std::memset(static_cast<uint8_t*>(req.out) + done, 0, length - done);
    if (type == 1) return 29;  // ERROR_WRITE_FAULT
  }
  r.returned = type == 0 ? static_cast<uint32_t>(length) : 0;
  return 0;
}

uint32_t Driver::opal(const ControlRequest& req, Reply& r) {
  const auto* in = static_cast<const uint8_t*>(req.in);
  const bool send = req.code == wire::kOpalSend;
  if (req.in_size < 16) return r.refuse("security request shorter than 16 bytes");
  const uint32_t inst = wire::u32(in, 0), len = wire::u32(in, 8);
  const uint8_t proto = in[4];
  const uint16_t comid = wire::u16(in, 6);
  r.result.update({{"instance", inst}, {"protocol", proto}, {"comid", comid}, {"length", len}});
  if (in[5] != 0) return r.refuse("byte 5 of a security request is not 0");
  if (send) {
    if (req.in_size != uint64_t{len} + 16) return r.refuse("send length does not match the buffer");
    if (!wire::zeros(in, 12 + len, 4)) return r.refuse("last 4 bytes of a send are not 0");
    if (req.out || req.out_size) return r.refuse("a security send has no output buffer");
  } else {
    if (req.in_size != 16) return r.refuse("a security receive sends 16 bytes");
    if (len != 0) return r.refuse("length field of a receive is not 0");
    if (!req.out || !req.out_size) return r.refuse("a security receive needs an output buffer");
  }
  const int ctrl = controller_of_instance(inst);
  if (ctrl < 0) return r.refuse(fmt::format("instance {} is no bound controller", inst), 55);
  const auto node = find_nvme_controller(*machine_, std::to_string(ctrl));
  OpalTransfer t;
  t.protocol = proto;
  t.comid = comid;
  if (send) {
    t.direction = OpalDirection::send;
    t.data = std::span<const uint8_t>(in + 12, len);
    auto red = opal_redact_secrets(t.data);
    r.result["in_redacted"] = to_hex(red.data(), std::min<size_t>(red.size(), kJournalHexLimit));
  } else {
    t.direction = OpalDirection::receive;
    t.length = req.out_size;
  }
  OpalReply reply = opal_.respond(node->config.name, t);
  if (!reply.violation.empty()) r.violation = reply.violation;
  if (reply.error) return reply.error;
  if (!send) {
    std::memset(req.out, 0, req.out_size);
    std::memcpy(req.out, reply.data.data(), std::min<size_t>(reply.data.size(), req.out_size));
    r.returned = req.out_size;
  }
  return 0;
}

}  // namespace simhost::kdriver
