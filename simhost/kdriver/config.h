// host.json's `kdriver` member: how the simulated storage kernel driver behaves.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace simhost::kdriver {

struct DriverConfig {
  bool present = true;                   // the control interface exists
  std::string version = "1.3.0.0";       // IOCTL_GET_VERSION text (at most 63 bytes)
  uint32_t cpu_count = 0;                // IOCTL_GET_CPU_NR; 0: cpu.logical_count
  uint32_t query_delay_ms = 0;           // NVMe query answers capacity 0 this long after opening
  bool pending = false;                  // overlapped requests complete on the pending path
  uint32_t pool_nodes = 2;               // DMA pool nodes (1..128)
  uint32_t kernel_pool_pages = 16;       // 4096-byte pages of one kernel-pool node (1..512)
  uint32_t gpu_pool_pages = 16;          // pages of one GPU-pool node (1..512)
  uint32_t nrq = 16;                     // I/O queue pairs a controller offers (1..65)
  uint32_t qlen = 10;                    // queue length as a power of two
  uint32_t mdts = 64;                    // maximum data transfer in memory pages
  uint32_t timeout_ms = 30000;           // command time-out of the query reply
  uint32_t db_stride = 4;                // doorbell stride in bytes
  bool forced_dblfwd = false;            // the driver forces doorbell forwarding on every drive
  uint32_t metadata_write_delay_ms = 0;  // an internal write behind the capacity waits this long
};

// Throws simhost::HostConfigError naming the member ("host.json: member 'kdriver.nrq': ...").
DriverConfig parse_driver_config(const nlohmann::json& host, uint32_t logical_cpus);

}  // namespace simhost::kdriver
