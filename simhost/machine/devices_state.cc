// What state.json and the images hold of the storage: the image files and disk numbers made at
// init, disk attributes and cache settings, and what a reboot clears.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "simhost/machine/devices.h"
#include "simhost/machine/devices_internal.h"
#include "simhost/machine/host_config.h"
#include "simhost/machine/machine.h"

namespace simhost {

using nlohmann::json;
using namespace devices_internal;

namespace {

uint32_t lowest_free(const json& numbers) {
  std::set<uint32_t> used;
  for (auto it = numbers.begin(); it != numbers.end(); ++it)
    used.insert(it.value().get<uint32_t>());
  uint32_t n = 1;  // 0 is the OS disk
  while (used.count(n)) ++n;
  return n;
}

}  // namespace

namespace devices_internal {

void make_image(const std::string& path, uint64_t size) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw MachineError(fmt::format("cannot create {}: {}", path, std::strerror(errno)));
  struct stat st;
  if (::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) != size &&
      ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    int e = errno;
    ::close(fd);
    throw MachineError(fmt::format("cannot size {}: {}", path, std::strerror(e)));
  }
  ::close(fd);
}

void assign_number(json& s, const std::string& id) {
  json& nums = s["disk_numbers"];
  if (!nums.is_object()) nums = json::object();
  if (nums.contains(id)) return;
  nums[id] = id == "os" ? 0u : lowest_free(nums);
}

}  // namespace devices_internal

void create_storage(const Machine& m) {
  const StorageConfig& sc = storage_config(m);
  make_image(m.file("images/os.img"), sc.os_disk.size);
  for (const auto& c : sc.nvme) make_image(m.file("images/" + c.name + ".img"), c.size);
  check_backings(sc);
  for (const auto& d : sc.scsi)
    if (d.backing.empty()) make_image(m.file("images/" + d.name + ".img"), d.size);
  m.state().update([&](json& s) {
    assign_number(s, "os");
    for (const auto& c : sc.nvme)
      if (binding_of(s, c.name) == NvmeBinding::kInbox) assign_number(s, "nvme:" + c.name);
    for (const auto& d : sc.scsi) assign_number(s, "scsi:" + d.name);
  });
}

void set_disk_attributes(const Machine& m, const std::string& disk_id, uint64_t mask,
                         uint64_t values) {
  m.state().update([&](json& s) {
    json& a = s["disk_attributes"];
    if (!a.is_object()) a = json::object();
    uint64_t cur = a.value(disk_id, 0ull);
    cur = (cur & ~mask) | (values & mask);
    a[disk_id] = cur;
  });
}

void set_disk_cache(const Machine& m, const std::string& disk_id, bool read, bool write) {
  m.state().update([&](json& s) { s["disk_cache"][disk_id] = {{"read", read}, {"write", write}}; });
}

void set_write_cache(const Machine& m, uint32_t controller, bool enabled) {
  auto ctrls = list_nvme_controllers(m);
  if (controller >= ctrls.size()) return;
  m.state().update([&](json& s) { s["write_cache"][ctrls[controller].config.name] = enabled; });
}

void reboot_storage(const Machine& m) {
  m.state().update([](json& s) { s.erase("disk_attributes"); });
  // The kernel driver's objects do not outlive the machine: its ids and the disks of its
  // virtual drives go (the disks as a destroy takes them, image and all).
  json s = m.state().read();
  m.state().update([](json& st) { st.erase("kdriver_ids"); });
  if (!s.contains("virtual_disks") || !s["virtual_disks"].is_object()) return;
  for (const auto& [id, v] : s["virtual_disks"].items())
    if (v.is_object() && v.contains("owner")) remove_virtual_disk(m, id, true);
}

}  // namespace simhost
