/*
 * Checks how a JSON description of the GPU setup becomes a GpuConfig, how it is refused and how it
 * is written back. Each test builds its JSON in place and hands it to parse_gpu_config(), so the
 * tests share no state and can run in any order. The early tests pin the defaults and the
 * conversion of given members, one table pins the refusals, and the last test sends a changed
 * config through gpu_config_to_json() and the parser again.
 */
#include "simhost/gpu/config.h"

#include <gtest/gtest.h>

namespace simhost::gpu {
namespace {

using nlohmann::json;

TEST(GpuConfig, AbsentMemberGivesOneDefaultDevice) {
  // A null json stands for a description that was left out altogether. It is not an error, unlike
  // the empty array in the table of refusals below.
  GpuConfig c = parse_gpu_config(json());
  ASSERT_EQ(c.devices.size(), 1u);
  const DeviceConfig& d = c.devices[0];
  EXPECT_TRUE(c.driver);
  EXPECT_EQ(c.driver_version, 12020);
  EXPECT_EQ(d.multiprocessors, 20);
  EXPECT_EQ(d.cc_major, 8);
  EXPECT_EQ(d.cc_minor, 6);
  EXPECT_TRUE(d.tcc);
  EXPECT_TRUE(d.pending_tcc);
  EXPECT_EQ(d.compute_mode, 3);
  EXPECT_EQ(d.pci_bus, 0x3bu);
  EXPECT_EQ(d.uuid, "GPU-7a6f6c76-0000-4000-8000-000000000001");
}

TEST(GpuConfig, ParsesEveryMember) {
  json j = json::parse(R"({
    "driver": true, "driver_version": 11039, "runtime_version": 11000, "device_count": 2,
    "devices": [{"name": "Card A", "pci": "0001:5E:03.0",
                 "uuid": "GPU-0123ABCD-4567-89ab-cdef-0123456789AB", "multiprocessors": 12,
                 "compute_capability": "12.0", "memory_mib": 2048, "sm_clock_mhz": 1500,
                 "mem_clock_mhz": 9000, "driver_model": "WDDM", "pending_driver_model": "TCC",
                 "compute_mode": "default", "stack_size": 2048, "p2p_tokens": true,
                 "shared_mem_per_block_optin": 65536}],
    "faults": [{"call": "cudaMalloc", "nth": 3, "count": 0, "error": 2, "match": "x"}],
    "kernels": {"step_ms": 5, "sectors_per_step": 64}
  })");
  GpuConfig c = parse_gpu_config(j);
  EXPECT_EQ(c.kernels.step_ms, 5u);
  EXPECT_EQ(c.kernels.sectors_per_step, 64u);
  // device_count is 2 but one device is described, so the parser fills in the other. The opposite
  // mismatch, more descriptions than the count, is refused below.
  ASSERT_EQ(c.devices.size(), 2u);
  const DeviceConfig& d = c.devices[0];
  EXPECT_EQ(c.driver_version, 11039);
  EXPECT_EQ(c.runtime_version, 11000);
  EXPECT_EQ(d.name, "Card A");
  // The PCI id is read as hexadecimal, so "5E" is 0x5e, or 94. Upper case is accepted there and in
  // the uuid, which comes back in lower case.
  EXPECT_EQ(d.pci_domain, 1u);
  EXPECT_EQ(d.pci_bus, 0x5eu);
  EXPECT_EQ(d.pci_device, 3u);
  EXPECT_EQ(d.uuid, "GPU-0123abcd-4567-89ab-cdef-0123456789ab");
  EXPECT_EQ(d.multiprocessors, 12);
  EXPECT_EQ(d.cc_major, 12);
  EXPECT_EQ(d.cc_minor, 0);
  // memory_mib counts MiB: 2048 shifted left by 20 is 2147483648 bytes, one more than a 32-bit int
  // can hold, hence the ull.
  EXPECT_EQ(d.memory_bytes, 2048ull << 20);
  EXPECT_FALSE(d.tcc);
  EXPECT_TRUE(d.pending_tcc);
  EXPECT_EQ(d.compute_mode, 0);
  EXPECT_EQ(d.stack_size, 2048u);
  EXPECT_TRUE(d.p2p_tokens);
  EXPECT_EQ(d.shared_mem_per_block_optin, 65536u);
  // The second device is a default one at the next bus with the next UUID.
  EXPECT_EQ(c.devices[1].pci_bus, 0x3cu);
  EXPECT_EQ(c.devices[1].uuid, default_uuid(1));
  ASSERT_EQ(c.faults.size(), 1u);
  EXPECT_EQ(c.faults[0].call, "cudaMalloc");
  EXPECT_EQ(c.faults[0].nth, 3u);
  // A count of 0 is accepted, whereas an nth of 0 is refused in the table below.
  EXPECT_EQ(c.faults[0].count, 0u);
  EXPECT_EQ(c.faults[0].error, 2);
  EXPECT_EQ(c.faults[0].match, "x");
}

TEST(GpuConfig, NoGpu) {
  EXPECT_TRUE(parse_gpu_config(json{{"device_count", 0}}).devices.empty());
}

// The "used twice" cases give the second device a value that the empty first device already holds
// by default, so defaults take part in the duplicate check too.
TEST(GpuConfig, RefusesBadDescriptionsNamingTheMember) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"devcies": []})", "gpu.devcies: unknown member"},
      {R"({"devices": [{"uuid": "GPU-1234"}]})", "gpu.devices[0].uuid: expected"},
      {R"({"devices": [{"pci": "3b:00.0"}]})", "gpu.devices[0].pci: expected"},
      {R"({"devices": [{"compute_capability": "8"}]})",
       "gpu.devices[0].compute_capability: expected \"major.minor\", got \"8\""},
      {R"({"devices": [{"multiprocessors": -1}]})", "gpu.devices[0].multiprocessors"},
      {R"({"devices": [{"driver_model": "tcc"}]})", "gpu.devices[0].driver_model"},
      {R"({"devices": [{"compute_mode": 1}]})", "gpu.devices[0].compute_mode"},
      {R"({"devices": [{"memory_mib": 16}]})", "gpu.devices[0].memory_mib: expected at least 256"},
      {R"({"devices": [{}, {"uuid": "GPU-7a6f6c76-0000-4000-8000-000000000001"}]})",
       "gpu.devices[1].uuid: used twice"},
      {R"({"devices": [{}, {"pci": "0000:3b:00.0"}]})", "gpu.devices[1].pci: used twice"},
      {R"({"device_count": 1, "devices": [{}, {}]})", "gpu.device_count: 1 is fewer"},
      {R"({"faults": [{"call": "cudaMalloc", "error": 0}]})", "gpu.faults[0].error"},
      {R"({"faults": [{"nth": 2}]})", "gpu.faults[0].call"},
      {R"({"faults": [{"call": "cudaMalloc", "nth": 0}]})", "gpu.faults[0].nth"},
      {R"({"kernels": {"step_ms": 0}})", "gpu.kernels.step_ms: must be at least 1"},
      {R"({"kernels": {"sectors_per_step": -4}})", "gpu.kernels.sectors_per_step: expected"},
      {R"({"kernels": {"speed": 1}})", "gpu.kernels.speed: unknown member"},
      {R"([])", "gpu: expected an object"},
  };
  for (const Case& c : cases) {
    try {
      parse_gpu_config(json::parse(c.text));
      ADD_FAILURE() << c.text << " was accepted";
    } catch (const std::invalid_argument& e) {
      // The expected text may stand anywhere in the message, so wording outside it can change
      // without breaking a case.
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
          << c.text << " -> " << e.what();
    }
  }
}

TEST(GpuConfig, WrittenDescriptionReadsBackTheSame) {
  GpuConfig c = parse_gpu_config(json{{"device_count", 2}});
  c.devices[1].tcc = false;
  c.devices[1].compute_mode = 2;
  c.faults.push_back({"nvmlDeviceGetHandleByUUID", "", 2, 1, 6});
  json written = gpu_config_to_json(c);
  // Compares JSON with JSON, so a member is covered only if the writer emits it. The checks below
  // look at single written members, because a mistake made alike by writer and parser would cancel
  // out here.
  EXPECT_EQ(gpu_config_to_json(parse_gpu_config(written)), written);
  EXPECT_EQ(written["devices"][1]["driver_model"], "WDDM");
  EXPECT_EQ(written["devices"][1]["compute_mode"], "prohibited");
  // Nothing above set this member; the written value is the default for the 8.6 device, 99 * 1024
  // bytes.
  EXPECT_EQ(written["devices"][0]["shared_mem_per_block_optin"], 101376);
}

}  // namespace
}  // namespace simhost::gpu
