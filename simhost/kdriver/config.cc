/*
 * Turns the optional kdriver object into a DriverConfig, starting from the struct's defaults and
 * overriding the members present. Unknown names are rejected before a value is read; number and
 * flag then check each value and name the offending member in the error.
 */
#include "simhost/kdriver/config.h"

#include <fmt/format.h>

#include "simhost/machine/host_config.h"

namespace simhost::kdriver {
namespace {

// The upper limit is passed to parse_number, while the lower one is checked here.
uint32_t number(const nlohmann::json& k, const char* name, uint32_t dflt, uint32_t min,
                uint32_t max) {
  if (!k.contains(name)) return dflt;
  const std::string member = fmt::format("kdriver.{}", name);
  uint64_t v = parse_number(k.at(name), member, max);
  if (v < min)
    throw HostConfigError(fmt::format("host.json: member '{}': must be at least {}", member, min));
  return static_cast<uint32_t>(v);
}

bool flag(const nlohmann::json& k, const char* name, bool dflt) {
  if (!k.contains(name)) return dflt;
  if (!k.at(name).is_boolean())
    throw HostConfigError(
        fmt::format("host.json: member 'kdriver.{}': must be true or false", name));
  return k.at(name).get<bool>();
}

}  // namespace

DriverConfig parse_driver_config(const nlohmann::json& host, uint32_t logical_cpus) {
  DriverConfig c;
  // Set before the early return, so a host without kdriver still gets the logical count; it is
  // also the fallback when cpu_count is absent.
  c.cpu_count = logical_cpus;
  if (!host.is_object() || !host.contains("kdriver")) return c;
  const auto& k = host.at("kdriver");
  if (!k.is_object()) throw HostConfigError("host.json: member 'kdriver': must be an object");
  static const char* known[] = {"present",
                                "version",
                                "cpu_count",
                                "query_delay_ms",
                                "pending",
                                "pool_nodes",
                                "kernel_pool_pages",
                                "gpu_pool_pages",
                                "nrq",
                                "qlen",
                                "mdts",
                                "timeout_ms",
                                "db_stride",
                                "forced_dblfwd",
                                "metadata_write_delay_ms"};
  // A misspelt name fails here instead of silently leaving a default, so a new member must be
  // added to known as well as read below.
  for (const auto& [key, value] : k.items()) {
    bool ok = false;
    for (const char* n : known) ok = ok || key == n;
    if (!ok) throw HostConfigError(fmt::format("host.json: member 'kdriver.{}': unknown", key));
  }
  c.present = flag(k, "present", c.present);
  if (k.contains("version")) {
    if (!k.at("version").is_string() || k.at("version").get<std::string>().size() > 63)
      throw HostConfigError(
          "host.json: member 'kdriver.version': must be a text of at most 63 bytes");
    c.version = k.at("version").get<std::string>();
  }
  c.cpu_count = number(k, "cpu_count", c.cpu_count, 1, 4096);
  c.query_delay_ms = number(k, "query_delay_ms", c.query_delay_ms, 0, 600000);
  c.pending = flag(k, "pending", c.pending);
  // Arena writes 8-byte node addresses in columns from offsets 168 and 1192: 168 + 8 * 128 = 1192,
  // so a 129th node would run into the next column.
  c.pool_nodes = number(k, "pool_nodes", c.pool_nodes, 1, 128);
  // Arena lists a node's pages in one 4096-byte table of 8-byte entries, which holds at most 512.
  c.kernel_pool_pages = number(k, "kernel_pool_pages", c.kernel_pool_pages, 1, 512);
  c.gpu_pool_pages = number(k, "gpu_pool_pages", c.gpu_pool_pages, 1, 512);
  c.nrq = number(k, "nrq", c.nrq, 1, 65);
  // An exponent: the default 10 means 1024 entries.
  c.qlen = number(k, "qlen", c.qlen, 1, 16);
  c.mdts = number(k, "mdts", c.mdts, 1, 65535);
  c.timeout_ms = number(k, "timeout_ms", c.timeout_ms, 1, 3600000);
  c.db_stride = number(k, "db_stride", c.db_stride, 4, 4096);
  c.forced_dblfwd = flag(k, "forced_dblfwd", c.forced_dblfwd);
  c.metadata_write_delay_ms =
      number(k, "metadata_write_delay_ms", c.metadata_write_delay_ms, 0, 60000);
  return c;
}

}  // namespace simhost::kdriver
