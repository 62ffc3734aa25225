// The common drive interface: sizes, identity classification, the factory for every kind and
// the busy retries of reset_pd / disable_pd.
#include <gtest/gtest.h>

#include "zolvaserver/platform/disk_enum.h"
#include "zolvaserver/raid/block_device_drive.h"
#include "zolvaserver/raid/fake_drive.h"
#include "zolvaserver/raid/log_capture.h"
#include "zolvaserver/raid/nvme_pci_drive.h"
#include "zolvaserver/raid/testing/raid_test_machine.h"

namespace zolva {
namespace {

// Checks the size, address and identity rules on plain values first, then builds drives through a
// RaidTestMachine, and last runs reset_pd and disable_pd on a scripted subclass. The identity test
// fills a DiskList by hand, whose wwid_index leads from a namespace's id to the disk holding it.
// ScriptedDrive puts a queue of result codes and a few counters in place of a device, so the retry
// cases see how often the base class called it. Each LogCapture is made before the step whose log
// text it checks.
TEST(PdSizes, UsableAndFakeSectors) {
  // Sizes round down to a multiple of 8 sectors: 1001 is 125 * 8 + 1, so one sector is dropped.
  EXPECT_EQ(usable_sectors(1001, 0), 1000u);
  // The restriction comes before the rounding: the smaller of 4096 and 1001 is 1001, which then
  // rounds to 1000.
  EXPECT_EQ(usable_sectors(4096, 1001), 1000u);
  EXPECT_EQ(usable_sectors(1000, 5000), 1000u);  // a larger restriction is ignored
  // A disk keeps its last 64 MiB for the metadata area.
  EXPECT_EQ(usable_disk_sectors(64ull << 20), 0u);
  // The size is in bytes here: the 4608 bytes past the metadata area are 9 sectors of 512, rounded
  // down to 8.
  EXPECT_EQ(usable_disk_sectors((64ull << 20) + 4096 + 512), 8u);
  // 8192 bytes are 16 sectors; the second argument, counted in sectors, cuts them to 8.
  EXPECT_EQ(usable_disk_sectors((64ull << 20) + 8192, 8), 8u);
  struct {
    uint64_t restricted, sectors;
  } fake[] = {{0, 1ull << 31},
              {1001, 1000},
              {7, 0},
              {(1ull << 31) + 8, 1ull << 31},
              {1ull << 31, 1ull << 31}};
  // A restriction of 0 means none and gives the full 2^31 sectors, while 7 is a real one that
  // rounds down to 0.
  for (auto c : fake) EXPECT_EQ(FakeDrive::fake_sectors(c.restricted), c.sectors) << c.restricted;
}

TEST(PdSizes, NvmeQueryAttempts) {
  EXPECT_EQ(NVMePCIDrive::query_attempts(0), 20u);
  EXPECT_EQ(NVMePCIDrive::query_attempts(19500), 20u);
  EXPECT_EQ(NVMePCIDrive::query_attempts(30000), 30u);  // the rule: max(20, seconds rounded up)
  EXPECT_EQ(NVMePCIDrive::query_attempts(45000), 45u);
  // One millisecond past 44 s counts as a whole further second, so 44001 and 45000 give the same
  // 45.
  EXPECT_EQ(NVMePCIDrive::query_attempts(44001), 45u);
}

TEST(PdIdentity, BdfText) {
  // The domain is padded to five digits and the device to two; the bus prints in hexadecimal.
  EXPECT_EQ(bdf_to_string(make_pci_address(1, 0x3b, 2, 0)), "00001:3b:02.0");
  EXPECT_EQ(bdf_to_string(make_pci_address(0, 0x3b, 0, 0)), "00000:3b:00.0");
}

TEST(PdIdentity, ParseWwidRules) {
  DiskList disks;
  DiskInfo pci;
  pci.nqn = "nqn.test:pci";
  pci.namespaces[1] = NamespaceInfo{"ns", 1, "eui.01", 1ull << 30, "\\\\?\\pci-disk"};
  pci.controllers["ctrl"] = ControllerInfo{"ctrl", "00000:20:00.0", "pcie", "p", 0};
  // Copied from the PCI disk, so the namespace number and the controller's name stay the same; the
  // transport set below is what turns the answer from PDT_NVME_PCI into PDT_NVME_FABRIC.
  DiskInfo fabric = pci;
  fabric.nqn = "nqn.test:tcp";
  fabric.namespaces[1].wwid = "eui.02";
  fabric.namespaces[1].path = "\\\\?\\tcp-disk";
  fabric.controllers["ctrl"].transport = "tcp";
  // Listed under its NQN but with no namespace or controller: the disk is found, and the answer is
  // still -2.
  DiskInfo bare;
  bare.nqn = "nqn.test:bare";
  disks.disks[pci.nqn] = pci;
  disks.disks[fabric.nqn] = fabric;
  disks.disks[bare.nqn] = bare;
  disks.wwid_index["eui.01"] = DiskRef{pci.nqn, 1};
  disks.wwid_index["eui.02"] = DiskRef{fabric.nqn, 1};

  struct Case {
    std::string text;
    int rc;
    int32_t kind;
    std::string path;
  } cases[] = {
      {"zolva.nvmeof:nqn.x", 0, zvapi::PDT_NVME_FABRIC_NS, "untouched"},
      {"zolva.fake:abc", 0, zvapi::PDT_FAKE, "zolvadev:fake"},
      {"zolva.blk:", 0, zvapi::PDT_GENERIC_BLK, ""},
      {"zolva.blk:\\\\?\\scsi#disk&x", 0, zvapi::PDT_GENERIC_BLK, "\\\\?\\scsi#disk&x"},
      {"zolva.blk", -2, -1, "untouched"},
      {"nqn.test:pci", 0, zvapi::PDT_NVME_PCI, "\\\\?\\pci-disk"},
      {"nqn.test:tcp", 0, zvapi::PDT_NVME_FABRIC, "\\\\?\\tcp-disk"},
      {"nqn.test:bare", -2, -1, "untouched"},
      {"nqn.test:absent", -2, -1, "untouched"},
      {"eui.02", 0, zvapi::PDT_NVME_FABRIC, "\\\\?\\tcp-disk"},
      {"eui.99", -2, -1, "untouched"},
  };
  // Path and kind start with marker values, so each case also shows what was left alone: a failed
  // parse changes neither, and the zolva.nvmeof prefix sets the kind without the path.
  for (const auto& c : cases) {
    std::string path = "untouched";
    int32_t kind = -1;
    EXPECT_EQ(parse_wwid(c.text, path, kind, &disks), c.rc) << c.text;
    EXPECT_EQ(kind, c.kind) << c.text;
    EXPECT_EQ(path, c.path) << c.text;
  }
  LogCapture log;
  std::string path;
  int32_t kind = 0;
  parse_wwid("eui.99", path, kind, &disks);
  EXPECT_TRUE(log.contains("Cannot find the WWID: eui.99"));
}

TEST(PdFactory, BuildsEveryKindItKnows) {
  testing::RaidTestMachine m;
  // The rest of the entry is a fake drive's, a kind that does build further down, so the type
  // alone accounts for the null. PDT_NVME_FABRIC_NS is refused here although parse_wwid can answer
  // it.
  for (int type : {int{zvapi::PDT_UNKNOWN}, int{zvapi::PDT_NVME_FABRIC_NS}, 99}) {
    auto c = m.fake_config(0);
    c.set_pd_type(static_cast<zvapi::PhysicalDriveType>(type));
    EXPECT_EQ(m.make_drive(c), nullptr) << type;
  }
  auto nvme = m.make_drive(m.nvme_config(0, 0));
  ASSERT_NE(dynamic_cast<NVMePCIDrive*>(nvme.get()), nullptr);
  EXPECT_EQ(nvme->state, uint32_t{zvapi::PDS_UNCONFIGURED_GOOD});

  LogCapture log;
  auto blk = m.make_drive(m.blk_config(1, 0));
  ASSERT_NE(dynamic_cast<BlockDeviceDrive*>(blk.get()), nullptr);
  EXPECT_EQ(blk->state, uint32_t{zvapi::PDS_UNCONFIGURED_GOOD});
  // 256 MiB less the 64 MiB metadata area leaves 192 MiB, or 393216 sectors.
  EXPECT_EQ(blk->nr_sects, ((256ull - 64) << 20) / 512);
  EXPECT_TRUE(
      log.contains(fmt::format("PD1 created: guid {} state unconfigured good nrq 65 "
                               "qlen 9 sects {}",
                               m.blk_guid(0), blk->nr_sects)))
      << log.text();

  auto scsi = m.make_drive(m.scsi_config(2, 1));
  ASSERT_TRUE(scsi);
  EXPECT_EQ(scsi->pd_type, uint32_t{zvapi::PDT_SCSI});
  EXPECT_EQ(scsi->state, uint32_t{zvapi::PDS_UNCONFIGURED_GOOD});
  EXPECT_EQ(scsi->devpath, m.scsi_path(1));

  auto fake = m.make_drive(m.fake_config(3, 1001));
  ASSERT_TRUE(fake);
  EXPECT_EQ(fake->nr_sects, 1000u);
  EXPECT_EQ(fake->devpath, "zolvadev:fake3");
  EXPECT_EQ(fake->model, "ZOLVA_Fake_PD");
  EXPECT_GE(fake->instance, 0);

  // A fabric namespace the machine does not list is built but missing.
  auto fab = m.fake_config(4);
  fab.set_pd_type(zvapi::PDT_NVME_FABRIC);
  fab.set_guid("nqn.2024-01.example:absent");
  auto absent = m.make_drive(fab);
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->state, uint32_t{zvapi::PDS_MISSING});
  EXPECT_EQ(absent->instance, -1);

  // Distinct driver instances for every drive that has one.
  std::set<int32_t> ids{nvme->instance, blk->instance, scsi->instance, fake->instance};
  // A set drops duplicates, so four entries mean four different instances; the absent drive is
  // left out, as it has none (-1).
  EXPECT_EQ(ids.size(), 4u);
}

TEST(PdFactory, DoorbellForwardingFlagOnlyForNvmePci) {
  testing::RaidMachineOptions o;
  o.nvme_count = 0;
  o.scsi_count = 0;
  o.with_gpu = false;
  testing::RaidTestMachine m(o);
  auto c = m.fake_config(0);
  // Both flags go in, and the exact comparison below shows that PDF_DBLFWD alone is dropped for a
  // fake drive.
  c.set_flags(zvapi::PDF_DBLFWD | zvapi::PDF_USED);
  auto fake = m.make_drive(c);
  EXPECT_EQ(fake->flags, uint32_t{zvapi::PDF_USED});
}

// A kind whose reset and disable answer from a script.
class ScriptedDrive : public ZolvaPhysicalDrive {
 public:
  // config() is static because it runs for the base class's constructor, before the members of
  // this class exist. The state must not be missing, or reset_pd would return without calling
  // reset().
  ScriptedDrive() : ZolvaPhysicalDrive(RaidContext{}, config()) { state = zvapi::PDS_ONLINE; }
  static zvapi::PhysicalDriveConfig config() {
    zvapi::PhysicalDriveConfig c;
    c.set_pd_id(6);
    c.set_pd_type(zvapi::PDT_GENERIC_BLK);
    return c;
  }
  DoorbellMapping get_doorbell_addrs() override { return {}; }
  uint32_t get_db_stride() override { return 4; }
  bool is_hdd() override { return false; }
  ErrnoResult reset() override { return next(); }
  ErrnoResult disable() override { return next(); }
  ErrnoResult dealloc() override { return -129; }
  ErrnoResult get_vwc(bool&) override { return -129; }
  ErrnoResult set_vwc(bool enabled) override {
    vwc_calls.push_back(enabled);
    return 0;
  }
  ErrnoResult internal_io(const InternalIoRequest&) override { return -129; }
  ErrnoResult hot_plugged() override { return -129; }
  ErrnoResult hot_removed() override {
    ++removed;
    return 0;
  }
  // Hands out the scripted codes front first. Once they are used up each call succeeds, so a retry
  // too many shows in `calls` and not as an error.
  int next() {
    ++calls;
    if (script.empty()) return 0;
    int r = script.front();
    script.erase(script.begin());
    return r;
  }
  std::vector<int> script;
  std::vector<bool> vwc_calls;
  int calls = 0, removed = 0;
};

TEST(PdGuarded, ResetRetriesBusyThreeTimesThenTreatsTheDriveAsGone) {
  // The first script's closing 0 is not reached: after three attempts -16 is returned and the
  // drive is removed once. In the second, the third attempt succeeds and nothing is removed. A -5
  // is not busy, so it ends after one call, also with a removal.
  struct Case {
    std::vector<int> script;
    int rc, calls, removed;
  } cases[] = {
      {{-16, -16, -16, 0}, -16, 3, 1},
      {{-16, -16, 0}, 0, 3, 0},
      {{-5}, -5, 1, 1},
      {{}, 0, 1, 0},
  };
  // Both operations keep the same rules, so every script runs through each, on a new drive whose
  // counters start at 0.
  for (bool disable : {false, true}) {
    for (const auto& c : cases) {
      ScriptedDrive pd;
      pd.script = c.script;
      EXPECT_EQ(disable ? pd.disable_pd() : pd.reset_pd(), c.rc);
      EXPECT_EQ(pd.calls, c.calls);
      EXPECT_EQ(pd.removed, c.removed);
    }
  }
  ScriptedDrive missing;
  missing.state = zvapi::PDS_MISSING;
  EXPECT_EQ(missing.reset_pd(), 0);
  EXPECT_EQ(missing.calls, 0);

  ScriptedDrive vwc_off;
  vwc_off.flags = zvapi::PDF_VWC_OFF;
  LogCapture log;
  EXPECT_EQ(vwc_off.reset_pd(), 0);
  EXPECT_EQ(vwc_off.vwc_calls, std::vector<bool>{false});
  EXPECT_TRUE(log.contains("Resetting PD6"));
  EXPECT_TRUE(log.contains("Reset PD6 done"));
}

}  // namespace
}  // namespace zolva
