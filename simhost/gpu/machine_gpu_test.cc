/*
 * Checks that an emulated GPU takes its properties from the machine's description, its saved state
 * and its fault registry. The GpuState tests work on plain JSON: one function overlays saved
 * values on a parsed description, the other records a change back. The MachineGpu tests go through
 * a temporary machine on disk and build emulators from it, so that state has to pass from one
 * emulator to the next. The rule behind the driver model tests is that a requested switch takes
 * effect only once boot_count has passed the boot in which it was asked.
 */
#include "simhost/gpu/machine_gpu.h"

#include <gtest/gtest.h>

#include "simhost/machine/faults.h"
#include "simhost/machine/init.h"
#include "simhost/machine/machine.h"
#include "simhost/machine/temp_machine.h"

namespace simhost::gpu {
namespace {

using namespace zolva::gpu;
using nlohmann::json;

// Key of device 0 in the saved state. The descriptions here give no UUID, so the device has to get
// this default for its saved entry to be found.
const std::string kUuid = default_uuid(0);

TEST(GpuState, SavedStateOverlaysTheDescription) {
  GpuConfig c = parse_gpu_config(json());
  apply_saved_gpu_state(c, json::object());  // nothing saved: as described
  EXPECT_TRUE(c.devices[0].tcc);
  json state = {{"boot_count", 2},
                {"gpu",
                 {{"devices",
                   {{kUuid,
                     {{"driver_model", "WDDM"},
                      {"pending_driver_model", "TCC"},
                      {"switch_boot", 2},
                      {"compute_mode", "default"}}}}}}}};
  // switch_boot 2 equals boot_count 2, so the device still runs WDDM and TCC stays pending.
  apply_saved_gpu_state(c, state);
  EXPECT_FALSE(c.devices[0].tcc);  // no reboot since the switch was asked
  EXPECT_TRUE(c.devices[0].pending_tcc);
  EXPECT_EQ(c.devices[0].compute_mode, 0);
  state["boot_count"] = 3;
  // Now 3 is greater than 2 and the pending model becomes the running one, although the saved
  // driver_model still says WDDM.
  apply_saved_gpu_state(c, state);
  EXPECT_TRUE(c.devices[0].tcc);  // the reboot completed it
}

TEST(GpuState, RecordingKeepsTheBootOfARequestUntilItIsDone) {
  json state = {{"boot_count", 5}};
  // The braces hold the compute mode, whether TCC runs now, and whether TCC is wanted after a
  // reboot.
  record_gpu_state(state, kUuid, {3, false, true});
  EXPECT_EQ(state["gpu"]["devices"][kUuid]["switch_boot"], 5);
  EXPECT_EQ(state["gpu"]["devices"][kUuid]["pending_driver_model"], "TCC");
  state["boot_count"] = 6;
  record_gpu_state(state, kUuid, {0, false, true});  // same request, another change
  // Moving this to 6 would put the switch off by another reboot whenever an unrelated setting
  // changed.
  EXPECT_EQ(state["gpu"]["devices"][kUuid]["switch_boot"], 5);
  EXPECT_EQ(state["gpu"]["devices"][kUuid]["compute_mode"], "default");
  // Wanted and running model agree again, so no switch is left to wait for.
  record_gpu_state(state, kUuid, {0, false, false});  // asked back
  EXPECT_FALSE(state["gpu"]["devices"][kUuid].contains("switch_boot"));
  // A request after a completed one waits for a reboot of its own.
  state["gpu"]["devices"][kUuid] = {
      {"driver_model", "WDDM"}, {"pending_driver_model", "TCC"}, {"switch_boot", 1}};
  // The old switch_boot 1 belongs to the finished switch. Kept, it would make the new request look
  // complete at once, since 6 is greater than 1.
  record_gpu_state(state, kUuid, {3, true, false});  // running TCC now, asks for WDDM
  EXPECT_EQ(state["gpu"]["devices"][kUuid]["switch_boot"], 6);
}

InitOptions machine_with(json gpu) {
  InitOptions o;
  o.nvme_count = 0;
  o.from = json{{"gpu", std::move(gpu)}};
  return o;
}

TEST(MachineGpu, DriverModelSwitchSurvivesTheProcessAndCompletesAtReboot) {
  TempMachine tm(machine_with({{"devices", {{{"driver_model", "WDDM"}, {"memory_mib", 256}}}}}));
  auto machine = Machine::open(tm.root());
  {
    // The scope destroys this emulator before the next is built, so the switch can only survive
    // through the machine's state.
    auto emu = make_machine_emulator(machine);
    ASSERT_EQ(emu->nvmlInit_v2(), NVML_SUCCESS);
    nvmlDevice_t d;
    ASSERT_EQ(emu->nvmlDeviceGetHandleByUUID(kUuid.c_str(), &d), NVML_SUCCESS);
    ASSERT_EQ(emu->nvmlDeviceSetDriverModel(d, NVML_DRIVER_WDM, nvmlFlagForce), NVML_SUCCESS);
  }
  {
    auto emu = make_machine_emulator(machine);  // the next service start, no reboot
    EXPECT_FALSE(emu->persistent_state(0).tcc);
    EXPECT_TRUE(emu->persistent_state(0).pending_tcc);
  }
  reboot_machine(tm.root());
  // Built from the same open Machine, which must therefore see the boot count that the reboot
  // changed through the path.
  auto emu = make_machine_emulator(machine);
  EXPECT_TRUE(emu->persistent_state(0).tcc);
  cudaDeviceProp p;
  ASSERT_EQ(emu->cudaGetDeviceProperties(&p, 0), cudaSuccess);
  EXPECT_EQ(p.tccDriver, 1);
}

TEST(MachineGpu, MachineFaultsReachTheRuntime) {
  TempMachine tm(machine_with({{"devices", {{{"memory_mib", 256}}}}}));
  auto machine = Machine::open(tm.root());
  auto emu = make_machine_emulator(machine);
  ASSERT_EQ(emu->cudaSetDevice(0), cudaSuccess);
  // Added after the emulator was built, so the registry has to be consulted at the time of the
  // call. With skip 1 the first cudaMalloc passes, the second fails, and the fault is then used
  // up.
  Fault f;
  f.point = "gpu.cudaMalloc";
  f.error = cudaErrorMemoryAllocation;
  f.skip = 1;
  add_fault(machine->state(), f);
  void* p = nullptr;
  EXPECT_EQ(emu->cudaMalloc(&p, 64), cudaSuccess);
  EXPECT_EQ(emu->cudaMalloc(&p, 64), cudaErrorMemoryAllocation);  // taken from the registry
  EXPECT_EQ(emu->cudaMalloc(&p, 64), cudaSuccess);
  EXPECT_TRUE(list_faults(machine->state()).empty());
}

TEST(MachineGpu, BadDescriptionNamesTheMember) {
  // Created outside the try block: setting up a machine accepts the bad value, and the error is
  // due only when the emulator is made.
  TempMachine tm(machine_with({{"devices", {{{"compute_capability", "x"}}}}}));
  try {
    make_machine_emulator(Machine::open(tm.root()));
    FAIL() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("gpu.devices[0].compute_capability"), std::string::npos);
  }
}

TEST(MachineGpu, TheProcessEmulatorIsTheSelectedMachinesGpu) {
  TempMachine tm(machine_with({{"devices", {{{"name", "Machine Card"}, {"memory_mib", 256}}}}}));
  // The emulator is shared by the whole process, so the temporary machine must exist before the
  // first call.
  Emulator& e = machine_emulator();
  EXPECT_EQ(&e, &machine_emulator());
  cudaDeviceProp p;
  ASSERT_EQ(e.cudaGetDeviceProperties(&p, 0), cudaSuccess);
  EXPECT_STREQ(p.name, "Machine Card");
  void* sym = nullptr;
  EXPECT_EQ(e.cudaGetSymbolAddress(&sym, "cc_event_list"), cudaSuccess);
}

}  // namespace
}  // namespace simhost::gpu
