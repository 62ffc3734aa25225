/*
 * Connects the emulator to a simulated machine. At creation the description from host.json is
 * overlaid with the saved state, and the emulator gets a control that polls for requests, a
 * listener that writes state changes back, and a fault source that reads the machine's registry.
 * Both callbacks log exceptions instead of passing them into the runtime call.
 */
#include "simhost/gpu/machine_gpu.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "simhost/gpu/gpu_queue_module.h"
#include "simhost/gpu/machine_gpu_events.h"
#include "simhost/gpu/queue_kernels.h"
#include "simhost/machine/faults.h"
#include "simhost/machine/machine.h"

namespace simhost::gpu {
namespace {

using nlohmann::json;

// Values other than 0 and 2 are written as exclusive_process, which mode_value reads back as 3.
const char* mode_name(int m) {
  return m == 0 ? "default" : m == 2 ? "prohibited" : "exclusive_process";
}

// A missing member arrives as null and, like an unknown text, keeps the fallback.
int mode_value(const json& v, int fallback) {
  if (!v.is_string()) return fallback;
  const std::string s = v.get<std::string>();
  return s == "default" ? 0 : s == "prohibited" ? 2 : s == "exclusive_process" ? 3 : fallback;
}

bool model_value(const json& v, bool fallback) {
  if (!v.is_string()) return fallback;
  return v == "TCC" ? true : v == "WDDM" ? false : fallback;
}

// A missing, non-integer or negative member counts as 0.
std::uint64_t counter(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer() || it->get<std::int64_t>() < 0) return 0;
  return it->get<std::uint64_t>();
}

std::uint64_t boot_count(const json& state) {
  return counter(state, "boot_count");
}

}  // namespace

// Overlays saved values on the devices of the description, matched by UUID. Saved devices that the
// description lacks are ignored, and members that are absent or unreadable leave the described
// value.
void apply_saved_gpu_state(GpuConfig& config, const json& state) {
  const json* devices = nullptr;
  if (auto g = state.find("gpu"); g != state.end() && g->is_object()) {
    if (auto d = g->find("devices"); d != g->end() && d->is_object()) devices = &*d;
  }
  if (!devices) return;
  for (DeviceConfig& d : config.devices) {
    auto it = devices->find(d.uuid);
    if (it == devices->end() || !it->is_object()) continue;
    const json& e = *it;
    d.tcc = model_value(e.value("driver_model", json()), d.tcc);
    d.pending_tcc = model_value(e.value("pending_driver_model", json()), d.pending_tcc);
    d.compute_mode = mode_value(e.value("compute_mode", json()), d.compute_mode);
    // A reboot since the switch was asked completes it.
    if (d.pending_tcc != d.tcc && e.contains("switch_boot") &&
        boot_count(state) > counter(e, "switch_boot")) {
      // With switch_boot 4, a start at boot_count 4 leaves the switch pending and one at 5
      // completes it. This changes the configuration alone; the stored entry keeps its old model
      // until record_gpu_state next runs.
      d.tcc = d.pending_tcc;
    }
  }
}

void record_gpu_state(json& state, const std::string& uuid, const DevicePersistentState& s) {
  // Indexing creates the levels that do not exist yet, so a first record needs no preparation.
  json& e = state["gpu"]["devices"][uuid];
  const char* current = s.tcc ? "TCC" : "WDDM";
  const char* pending = s.pending_tcc ? "TCC" : "WDDM";
  // The same request as the one stored keeps its boot; anything else is a new request that
  // the next reboot completes.
  const bool same_request = e.contains("switch_boot") && e.value("driver_model", "") == current &&
                            e.value("pending_driver_model", "") == pending;
  // The comparison above needs the old texts, so they are overwritten after it. If a switch asked
  // at boot 4 is recorded again at boot 5, its stamp stays 4; a new stamp of 5 would put off the
  // switch by another reboot.
  e["driver_model"] = current;
  e["pending_driver_model"] = pending;
  e["compute_mode"] = mode_name(s.compute_mode);
  // Without a pending switch the stamp must go, or a later request for the same change could
  // inherit an old boot.
  if (s.pending_tcc == s.tcc) {
    e.erase("switch_boot");
  } else if (!same_request) {
    e["switch_boot"] = boot_count(state);
  }
}

std::unique_ptr<Emulator> make_machine_emulator(std::shared_ptr<const Machine> machine) {
  const json& raw = machine->host().raw;
  GpuConfig config = parse_gpu_config(raw.is_object() && raw.contains("gpu") ? raw["gpu"] : json());
  apply_saved_gpu_state(config, machine->state().read());
  std::vector<std::string> uuids;
  // The configuration is moved into the emulator below, so the UUIDs are copied out first. Their
  // order is that of the devices, which lets the listener index them by device number.
  for (const DeviceConfig& d : config.devices) uuids.push_back(d.uuid);
  // The kernels' pace comes from host.json; `zolva-simhost gpu ...` requests reach them
  // through state.json while they run.
  auto control = std::make_shared<QueueKernelControl>();
  // The control is set up before the module and its kernels receive it.
  control->step = std::chrono::milliseconds(config.kernels.step_ms);
  control->sectors_per_step.store(config.kernels.sectors_per_step);
  control->set_poll(machine_request_poll(machine));
  auto emu = std::make_unique<Emulator>(std::move(config), make_gpu_queue_module(control));
  // The listener and the fault source each capture the shared pointer, which keeps the machine
  // alive as long as the emulator holds them.
  emu->set_state_listener([machine, uuids](int device, const DevicePersistentState& s) {
    try {
      machine->state().update([&](json& st) { record_gpu_state(st, uuids[device], s); });
    } catch (const std::exception& e) {
      spdlog::error("simhost gpu: cannot save the GPU state: {}", e.what());
    }
  });
  emu->set_external_faults(
      [machine](std::string_view fn, std::string_view subject) -> std::optional<int> {
        try {
          // The point's name in place: runtime calls come by the thousand at a start.
          fmt::basic_memory_buffer<char, 64> point;
          // cudaMalloc becomes gpu.cudaMalloc, 14 characters, which fit the 64 held inline without
          // a heap allocation.
          point.append(std::string_view("gpu."));
          point.append(fn);
          auto hit = hit_fault(*machine, std::string_view(point.data(), point.size()), subject);
          if (hit) return static_cast<int>(hit->error);
        } catch (const std::exception& e) {
          spdlog::error("simhost gpu: cannot read the machine's faults: {}", e.what());
        }
        // Both no hit and an unreadable registry end here, so the call goes on as if no fault were
        // set.
        return std::nullopt;
      });
  return emu;
}

Emulator& machine_emulator() {
  // Lives for the whole process: grids may still run while static objects are destroyed.
  static Emulator* emulator = [] {
    try {
      // Initialization of the local static runs once even when threads race to the first call.
      // release() gives up ownership, so no destructor runs at exit.
      return make_machine_emulator(Machine::current()).release();
    } catch (const std::exception& e) {
      spdlog::error("simhost gpu: {}; the GPU runtime has no driver", e.what());
      GpuConfig none;
      none.driver = false;
      return new Emulator(std::move(none), make_gpu_queue_module());
    }
  }();
  return *emulator;
}

}  // namespace simhost::gpu
