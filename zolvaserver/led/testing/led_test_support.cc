/*
 * Builds a simulated machine in a folder and lets the LED tests look into it and change it. The
 * constructor fills the folder, points ZOLVA_SIMHOST at it and rescans the bus; the other methods
 * then work on the files below it. Machines of one process share the folder, so only one may be
 * alive at a time: a second would wipe the files of the first.
 */
#include "zolvaserver/led/testing/led_test_support.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "simhost/machine/enclosure.h"
#include "simhost/machine/init.h"
#include "simhost/machine/journal.h"
#include "simhost/machine/machine.h"
#include "zolvaserver/led/pci_devices.h"

namespace zolva::test {

TestMachine::TestMachine(const nlohmann::json& from) {
  // One folder for the whole test program: the process-wide PCI access object keeps the
  // folder it was made with. The pid keeps two copies of the program apart.
  dir_ = (std::filesystem::path(::testing::TempDir()) /
          ("zolva_led_test_machine_" + std::to_string(::getpid())))
             .string();
  // Clears what an earlier machine left, so no function of the last test stays on the bus.
  std::filesystem::remove_all(dir_);
  simhost::InitOptions o;
  o.from = from;
  // No NVMe controllers: each test lays out the slot ports it needs itself.
  o.nvme_count = 0;
  o.nvme_given = true;
  simhost::init_machine(dir_, o);
  ::setenv("ZOLVA_SIMHOST", dir_.c_str(), 1);
  // pci_rescan expects this lock. The scan comes last because it needs the folder filled and the
  // variable set.
  std::lock_guard<std::mutex> lock(pci_access_mutex());
  pci_rescan();  // the devices of this machine; drops records (and open files) of the last
}

TestMachine::~TestMachine() {
  std::filesystem::remove_all(dir_);
}

std::string TestMachine::led_conf_dir() const {
  return dir_ + "/fs/C/Program Files/Quorvantine/led_conf";
}

// Four digits are a minimum: domain 0 gives 0000 and domain 0x10000 gives 10000, whereas
// bdf_to_string pads to five.
static std::string config_file(const std::string& dir, uint64_t a) {
  return dir + "/sys/bus/pci/devices/" +
         fmt::format("{:04x}:{:02x}:{:02x}.{:x}", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF,
                     a & 0xFF) +
         "/config";
}

// Puts the bytes together lowest first, so 17 5A reads as 0x5A17. A missing file or an offset past
// its end gives 0xFF for each byte.
uint32_t TestMachine::config(uint64_t address, uint32_t offset, int width) const {
  std::ifstream in(config_file(dir_, address), std::ios::binary);
  in.seekg(offset);
  uint32_t v = 0;
  for (int i = 0; i < width; ++i)
    v |= static_cast<uint32_t>(static_cast<uint8_t>(in.get())) << (8 * i);
  return v;
}

void TestMachine::set_config(uint64_t address, uint32_t offset, uint32_t value, int width) const {
  // Opening for both input and output keeps the rest of the file; output alone would empty it.
  std::fstream io(config_file(dir_, address), std::ios::binary | std::ios::in | std::ios::out);
  io.seekp(offset);
  for (int i = 0; i < width; ++i) io.put(static_cast<char>(value >> (8 * i)));
}

void TestMachine::add_function(uint64_t address, const std::vector<uint8_t>& config) const {
  const std::filesystem::path file = config_file(dir_, address);
  std::filesystem::create_directories(file.parent_path());
  // The temporary stream closes at the end of this statement, so the bytes are in the file before
  // the rescan.
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(config.data()),
             static_cast<std::streamsize>(config.size()));
  std::lock_guard<std::mutex> lock(pci_access_mutex());
  pci_rescan();
}

std::vector<nlohmann::json> TestMachine::journal(const std::string& call) const {
  std::vector<nlohmann::json> out;
  for (auto& line : simhost::Machine::open(dir_)->journal().read_all())
    if (line.value("call", "") == call) out.push_back(line);
  return out;
}

// With either indicator absent, add_led_device marks the slot unsupported and set_slot_pattern
// skips it.
nlohmann::json slot_port(uint64_t address, bool attention, bool power) {
  simhost::SlotPortOptions o;
  o.attention_indicator = attention;
  o.power_indicator = power;
  return simhost::slot_port_pci_entry(address, o);
}

// Reuses a port's entry for the address but replaces its contents with 256 nearly empty bytes. The
// status field at 0x06 stays zero, which means no capability list, so query_pcie_capability
// returns -1.
nlohmann::json plain_function(uint64_t address) {
  std::vector<uint8_t> c(256, 0);
  c[0] = 0x17;
  c[1] = 0x5A;
  c[0x0E] = 0x00;
  nlohmann::json e = simhost::slot_port_pci_entry(address, {});
  e["size"] = 256;
  e["hex"] = simhost::to_hex(c.data(), c.size());
  return e;
}

}  // namespace zolva::test
