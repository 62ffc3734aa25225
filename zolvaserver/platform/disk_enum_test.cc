// Disk enumeration and identity against a simulated machine in a temporary folder.
#include "zolvaserver/platform/disk_enum.h"

#include <gtest/gtest.h>

#include <cstring>

#include "simhost/machine/devices.h"
#include "simhost/machine/faults.h"
#include "simhost/machine/machine.h"
#include "simhost/machine/temp_machine.h"
#include "zolvaserver/platform/testing/log_capture_test_util.h"

namespace zolva {
namespace {

using nlohmann::json;

// One identifier to be packed by descriptor(). Association stays 0 unless a case sets it; the case
// with association 1 expects it to be passed over.
struct Id {
  uint32_t type;
  std::vector<uint8_t> bytes;
  uint32_t association = 0;
};

// A STORAGE_DEVICE_ID_DESCRIPTOR written byte by byte.
std::vector<uint8_t> descriptor(const std::vector<Id>& ids) {
  // The 12 zero bytes reserve the header, which can be filled only once all identifiers are
  // appended and the total size is known.
  std::vector<uint8_t> b(12, 0);
  // Writes the low w bytes of v, lowest byte first, as Windows lays out integers: put(off, 16, 2)
  // gives 0x10, 0x00. It indexes b afresh on each call, so the resizes in the loop below cannot
  // leave it with a stale pointer.
  auto put = [&](size_t off, uint32_t v, int w) {
    for (int i = 0; i < w; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  for (const auto& id : ids) {
    // Each entry is a 16-byte head followed by the identifier, without padding. A 16-byte
    // identifier placed first starts at 12 and has next = 32, so the buffer ends at 44. The last
    // entry also carries a nonzero next offset, so the end of the list shows only in the count and
    // the total size.
    size_t at = b.size(), next = 16 + id.bytes.size();
    b.resize(at + next, 0);
    put(at, 1, 4);
    put(at + 4, id.type, 4);
    put(at + 8, static_cast<uint32_t>(id.bytes.size()), 2);
    put(at + 10, static_cast<uint32_t>(next), 2);
    put(at + 12, id.association, 4);
    std::memcpy(b.data() + at + 16, id.bytes.data(), id.bytes.size());
  }
  put(0, 16, 4);
  put(4, static_cast<uint32_t>(b.size()), 4);
  put(8, static_cast<uint32_t>(ids.size()), 4);
  return b;
}

std::vector<uint8_t> bytes(const std::string& s) {
  return {s.begin(), s.end()};
}

// The cases pin which identifier wins when a disk reports several. An naa beats t10 and eui
// wherever it stands, while a type 8 name string wins over an earlier naa and yields in turn to a
// later eui. Identifiers of unexpected length or another association count as absent, which gives
// -2 when nothing else is left.
TEST(DiskIdentity, WwidChoice) {
  // Binary identifiers become upper-case hex with two digits for each byte, so 0x60, 1, 2 turns
  // into "600102" and these 16 bytes into 32 digits after "naa.".
  const std::vector<uint8_t> naa16 = {0x60, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0xAB};
  const std::vector<uint8_t> eui8 = {0x00, 0x25, 0x38, 0x00, 0x00, 0x41, 0x9a, 0xff};
  const std::string naa_text = "naa.600102030405060708090A0B0C0D0EAB";
  const std::string eui_text = "eui.00253800004199AFF";
  struct Case {
    const char* name;
    std::vector<Id> ids;
    int rc;
    std::string wwid;
  };
  const std::vector<Case> cases = {
      {"t10, naa, eui", {{1, bytes("ATA     DISK1")}, {3, naa16}, {2, eui8}}, 0, naa_text},
      {"eui then t10", {{2, eui8}, {1, bytes("VENDOR")}}, 0, "eui.0025380000419AFF"},
      {"t10 alone", {{1, bytes("VEND PROD\0tail")}}, 0, "t10.VEND PROD"},
      {"naa of 12 and eui of 20 skipped",
       {{3, std::vector<uint8_t>(12, 1)}, {2, std::vector<uint8_t>(20, 1)}},
       -2,
       ""},
      {"name string after naa",
       {{3, naa16}, {8, bytes("iqn.2024-01.example:disk")}},
       0,
       "iqn.2024-01.example:disk"},
      {"t10 after name string", {{8, bytes("name")}, {1, bytes("T10")}}, 0, "name"},
      {"eui after name string", {{8, bytes("name")}, {2, eui8}}, 0, "eui.0025380000419AFF"},
      {"other association skipped", {{3, naa16, 1}}, -2, ""},
  };
  for (const auto& c : cases) {
    auto d = descriptor(c.ids);
    // The marker shows that a failing call leaves the output as it was; an empty start value could
    // not tell that from a cleared one.
    std::string wwid = "untouched";
    EXPECT_EQ(choose_wwid(d.data(), d.size(), wwid), c.rc) << c.name;
    EXPECT_EQ(wwid, c.rc == 0 ? c.wwid : "untouched") << c.name;
  }
  (void)eui_text;
  // Two EUI-64 designators differing after a zero byte give two identities.
  auto a = descriptor({{2, {1, 0, 2, 3, 4, 5, 6, 7}}}),
       b = descriptor({{2, {1, 0, 9, 9, 9, 9, 9, 9}}});
  // The two identifiers share the bytes 01 00. Text that stopped at the zero byte would be the
  // same for both, and two disks would be taken for one.
  std::string wa, wb;
  ASSERT_EQ(choose_wwid(a.data(), a.size(), wa), 0);
  ASSERT_EQ(choose_wwid(b.data(), b.size(), wb), 0);
  EXPECT_NE(wa, wb);
  // An identifier reaching past the reply is not read.
  auto cut = descriptor({{3, naa16}});
  // The descriptor takes 12 + 16 + 16 = 44 bytes, and 43 are offered, so just the last identifier
  // byte lies outside.
  EXPECT_EQ(choose_wwid(cut.data(), cut.size() - 1, wa), -2);
}

// Besides equal text, two looser matches are expected: text differing in its first character
// ("iqn.x" and "Xqn.x"), and a wanted text equal to what follows the first 12 characters read.
// Exactly 12 characters therefore match an empty wanted text, while 11 are too few for this rule.
TEST(DiskIdentity, WwidMatches) {
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"naa.1234", "naa.1234", true}, {"iqn.x", "Xqn.x", true},         {"i", "", false},
      {"123456789012", "", true},     {"123456789012abc", "abc", true}, {"abcde", "xyz", false},
      {"12345678901", "1", false},
  };
  for (const auto& [read, wanted, want] : cases)
    EXPECT_EQ(wwid_matches(read, wanted), want) << read << " / " << wanted;
}

// Without a list in `from`, the machine has two NVMe disks of 1 GiB and one SCSI disk of 1 MiB
// beside the OS disk.
simhost::InitOptions machine_opts(json from = json::object()) {
  simhost::InitOptions o;
  o.nvme_count = 2;
  o.nvme_size = 1ull << 30;
  o.scsi_count = 1;
  o.scsi_size = 1 << 20;
  o.from = std::move(from);
  return o;
}

TEST(DiskEnum, ClassifiesDisksAndIdentifiesThem) {
  simhost::TempMachine tm(machine_opts());
  auto m = simhost::Machine::open(tm.root());
  auto vd = simhost::add_virtual_disk(*m, {"vd1", 1 << 20, "VDS", {}, 0, "", ""});
  DiskSet nvme, scsi, own, own_nvme;
  // The second argument selects the product's own virtual disks and the third selects NVMe. The
  // four lists together show that the virtual disk turns up only as an own, non-NVMe disk.
  list_disk_interfaces(nvme, false, true);
  list_scsi_disks(scsi);
  list_disk_interfaces(own, true, false);
  list_disk_interfaces(own_nvme, true, true);
  EXPECT_EQ(nvme.size(), 2u);
  EXPECT_EQ(scsi.size(), 2u);  // the OS disk and scsi0
  EXPECT_EQ(own, DiskSet{vd.interface_path});
  EXPECT_TRUE(own_nvme.empty());

  std::string id;
  int32_t kind = 0;
  std::string upper = *nvme.begin();
  // Upper-casing part of the path checks that the lookup ignores letter case. The loop leaves the
  // first four characters alone and needs a path of at least 22 characters.
  for (size_t i = 4; i < 22; ++i)
    upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
  ASSERT_EQ(get_disk_identity(upper, id, kind), 0);
  EXPECT_EQ(kind, kPdtNvmePci);
  EXPECT_EQ(id, "nqn.2024-01.org.simhost:nvme:SIMNVME000000");
  // 42 is a marker: a refused disk must not change the caller's kind.
  kind = 42;
  EXPECT_EQ(get_disk_identity(vd.interface_path, id, kind), -22);
  EXPECT_EQ(kind, 42);
  auto s0 = simhost::find_disk_by_id(*m, "scsi:scsi0");
  ASSERT_EQ(get_disk_identity(s0->interface_path, id, kind), 0);
  EXPECT_EQ(kind, kPdtScsi);
  // rfind with position 0 tests for a prefix. From here on id holds the WWID of scsi0, which the
  // lookup by WWID and the OS disk comparison below rely on.
  EXPECT_EQ(id.rfind("naa.60", 0), 0u);

  std::string model, wwid;
  uint64_t size = 0;
  // Starts as true so that the false expected below must have been written by the call.
  bool flag = true;
  ASSERT_EQ(scsi_get_dev_info(s0->interface_path, wwid, model, size, flag), 0);
  EXPECT_EQ(model, "SCSI DISK");
  EXPECT_EQ(size, 1u << 20);
  EXPECT_FALSE(flag);
  EXPECT_EQ(get_disk_total_size("\\\\.\\PHYSICALDRIVE0", size), 0);
  EXPECT_EQ(size, 64ull << 30);
  EXPECT_EQ(get_disk_total_size("\\\\.\\PHYSICALDRIVE99", size), -13);

  std::string path;
  ASSERT_EQ(scsi_get_devpath_by_wwid(id, path), 0);
  EXPECT_EQ(path, s0->interface_path);
  std::string vd_wwid;
  // The identity call refuses a virtual disk, so its WWID has to come from scsi_get_dev_info
  // before the drive lookup can be tried.
  ASSERT_EQ(get_disk_identity(vd.interface_path, vd_wwid, kind), -22);
  bool f = false;
  ASSERT_EQ(scsi_get_dev_info(vd.interface_path, vd_wwid, model, size, f), 0);
  ASSERT_EQ(get_physicaldrive_by_wwid(vd_wwid, path), 0);
  EXPECT_EQ(path, "\\\\.\\PHYSICALDRIVE" + std::to_string(vd.number));
  EXPECT_EQ(get_physicaldrive_by_wwid("naa.none", path), -2);
  // Unlike the kind above, the path is overwritten on failure.
  EXPECT_EQ(path, "N/A");

  // Clears any answer cached earlier, so that the query really runs while the log is captured. The
  // reset at the end keeps this temporary machine's disk from reaching later tests.
  reset_os_disk_id_cache();
  testing::LogCapture log;
  auto os = get_os_disk_id();
  // The Windows disk is no NVMe drive: it is not asked the NVMe identify data.
  EXPECT_FALSE(log.has("Identify Controller")) << log.text();
  auto osd = simhost::find_disk_by_id(*m, "os");
  ASSERT_EQ(os.size(), 1u);
  EXPECT_EQ(os.begin()->rfind("naa.60", 0), 0u);
  EXPECT_NE(*os.begin(), id);
  reset_os_disk_id_cache();
}

// The SCSI identity gives errno-style results throughout: a failed open is the errno-style
// number of its Windows error, so that a denied open (-13) is told apart from a failed size
// query (-5); the identity of the disk passes the same numbers on.
TEST(DiskEnum, AFailedOpenIsToldApartFromAFailedQuery) {
  simhost::TempMachine tm(machine_opts());
  auto m = simhost::Machine::open(tm.root());
  const std::string path = simhost::find_disk_by_id(*m, "scsi:scsi0")->interface_path;
  struct Case {
    const char* name;
    const char* point;
    uint32_t error;
    int result;
  } cases[] = {
      {"denied open", "CreateFileW", 5, -13},
      {"no such disk", "CreateFileW", 2, -2},
      {"size query fails", "ioctl.0x7405c", 31, -5},
  };
  for (const Case& c : cases) {
    // Each failure is tried through both entry points, which must return the same number.
    for (bool identity : {false, true}) {
      simhost::Fault f;
      f.point = c.point;
      f.error = c.error;
      // One failure is enough for one call. Each pass adds its own fault and clears what is left,
      // so no pass can disturb the next.
      f.count = 1;
      simhost::add_fault(m->state(), f);
      std::string wwid, model;
      uint64_t size = 0;
      bool flag = false;
      int32_t kind = 0;
      EXPECT_EQ(identity ? get_disk_identity(path, wwid, kind)
                         : scsi_get_dev_info(path, wwid, model, size, flag),
                c.result)
          << c.name << (identity ? " (identity)" : "");
      simhost::clear_faults(m->state(), "");
    }
  }
}

TEST(DiskEnum, ListSystemDisks) {
  // nvme0 and nvme1 share an NQN; nvme1 reports no designator; nvme2 is on the product driver.
  json nvme =
      json::array({{{"subnqn", "nqn.same"}, {"numa_node", 1}},
                   {{"subnqn", "nqn.same"}, {"designators", json::array()}, {"serial", "OTHER"}},
                   {{"subnqn", "nqn.bound"}},
                   {{"subnqn", "nqn.eui"},
                    {"numa_node", 1},
                    {"designators", {{{"type", 2}, {"hex", "0011000000000022"}}}}}});
  simhost::TempMachine tm(machine_opts({{"nvme", nvme}}));
  auto m = simhost::Machine::open(tm.root());
  // Has to come before the listing. It removes nqn.bound, so four controllers give two entries,
  // nqn.same and nqn.eui, plus one in shared_nqn.
  simhost::set_nvme_binding(*m, 2, simhost::NvmeBinding::kProduct);
  DiskList list;
  ASSERT_EQ(list_system_disks(list), 0);
  ASSERT_EQ(list.disks.size(), 2u);
  const DiskInfo& same = list.disks.at("nqn.same");
  auto ctrls = simhost::list_nvme_controllers(*m);
  // The first path in order keeps the entry; the later one is listed apart with its own
  // identity, address and NUMA node, never mixed into the first.
  const auto d0 = simhost::find_disk_by_id(*m, "nvme:nvme0")->interface_path;
  const auto d1 = simhost::find_disk_by_id(*m, "nvme:nvme1")->interface_path;
  // Which of the two paths sorts first is left open; the loop below picks the expected values by
  // path, so the test holds either way.
  const std::string first = std::min(d0, d1), later = std::max(d0, d1);
  ASSERT_EQ(list.shared_nqn.size(), 1u);
  const DiskInfo& other = list.shared_nqn[0];
  for (const auto& [info, path] : {std::pair<const DiskInfo&, std::string>{same, first},
                                   std::pair<const DiskInfo&, std::string>{other, later}}) {
    const bool is_d1 = path == d1;
    EXPECT_EQ(info.nqn, "nqn.same");
    EXPECT_EQ(info.namespaces.at(1).path, path);
    // Serial and firmware keep the space padding of their 20 and 8 character NVMe fields, while
    // the model is expected without it.
    EXPECT_EQ(info.serial, is_d1 ? "OTHER               " : "SIMNVME000000       ");
    EXPECT_EQ(info.namespaces.at(1).wwid, is_d1 ? "" : "eui.5A5653494D000001");
    EXPECT_EQ(first_controller_bdf(info), is_d1 ? "00000:21:00.0" : "00000:20:00.0");
    EXPECT_EQ(first_controller_numa_node(info), is_d1 ? 0 : 1);
    EXPECT_EQ(info.model, "Simhost NVMe SSD");
    EXPECT_EQ(info.firmware, "1.0.0   ");
    EXPECT_EQ(info.namespaces.at(1).size, 16ull << 30);
  }
  // Only the entry's WWID leads to the NQN: the other's would name the wrong disk.
  EXPECT_EQ(list.wwid_index.size(), 2u);
  EXPECT_EQ(list.wwid_index.at(same.namespaces.at(1).wwid).nqn, "nqn.same");
  const DiskInfo& eui = list.disks.at("nqn.eui");
  EXPECT_EQ(eui.namespaces.at(1).wwid, "eui.0011000000000022");
  EXPECT_EQ(first_controller_bdf(eui), "00000:23:00.0");
  EXPECT_EQ(first_controller_numa_node(eui), 1);
  EXPECT_FALSE(disk_entry_lacks_pcie(eui));
  // An entry without controllers must give neutral answers instead of failing.
  DiskInfo empty;
  EXPECT_EQ(first_controller_bdf(empty), "");
  EXPECT_EQ(first_controller_numa_node(empty), -1);
  EXPECT_TRUE(disk_entry_lacks_pcie(empty));
}

}  // namespace
}  // namespace zolva
