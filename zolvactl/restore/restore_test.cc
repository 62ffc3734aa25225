// The restore's pieces on a simulated machine: the driver switch, the disk list, the scan of
// the copies (positions, rules, Skip lines), the choice and answers, and the file it writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "simhost/machine/devices.h"
#include "simhost/machine/machine.h"
#include "simhost/machine/temp_machine.h"
#include "simhost/w32/internal.h"
#include "zolvactl/restore/config_choice.h"
#include "zolvactl/restore/config_file.h"
#include "zolvactl/restore/config_scan.h"
#include "zolvactl/restore/windowslib.h"
#include "zolvaserver/ondisk/meta_header.h"

namespace zolvactl::restore {
namespace {

// A machine with that many NVMe and SCSI drives of 256 MiB each; with 64 MiB taken off the end, a
// copy's header lies at 192 MiB.
simhost::InitOptions Drives(uint32_t nvme, uint32_t scsi) {
  simhost::InitOptions o;
  o.nvme_count = nvme;
  o.nvme_size = 256ull << 20;
  o.scsi_count = scsi;
  o.scsi_size = 256ull << 20;
  o.nvme_given = o.scsi_given = true;
  return o;
}

// Looks the number up at each call, so a TempMachine must be alive. An unknown id fails the test
// without ending it and gives an empty name.
std::string DiskName(const std::string& id) {
  auto d = simhost::find_disk_by_id(*w32::detail::machine(), id);
  EXPECT_TRUE(d.has_value()) << id;
  return d ? "\\\\.\\PhysicalDrive" + std::to_string(d->number) : "";
}

// The id must exist: the lookup is used unchecked.
std::string ImageOf(const std::string& id) {
  return simhost::find_disk_by_id(*w32::detail::machine(), id)->image;
}

// The two UUID halves are shown byte by byte from the lowest: 0x2123456789abcdef gives ef cd ab 89
// 67 45 23 21, the start of the text efcdab89-6745-2321 that the scan test expects.
zvapi::ZolvaConfig Config(uint64_t epoch) {
  zvapi::ZolvaConfig c;
  c.set_config_epoch(epoch);
  c.set_config_ver(4);
  c.set_uuid_low(0x2123456789abcdefull);
  c.set_uuid_high(0x3fedcba987654321ull);
  (*c.mutable_dg_map())[0].set_dg_id(0);
  (*c.mutable_dg_map())[0].set_name("dg0");
  return c;
}

// Writes a copy where the service puts it: size rounded down to 4096, less 64 MiB.
void WriteCopy(const std::string& image, const std::string& bytes, uint64_t low, uint64_t high,
               int64_t time, void (*spoil)(zolva::ZolvaMetaHeader&) = nullptr) {
  auto header = zolva::build_meta_header(bytes, low, high, time);
  // A failed ASSERT leaves only this helper; the calling test goes on.
  ASSERT_TRUE(header);
  // The header is spoiled after its CRCs were computed and is encoded as it stands, so `spoil`
  // must set header_crc anew if a later check is to be reached.
  if (spoil) {
    zolva::ZolvaMetaHeader h = zolva::decode_meta_header(*header);
    spoil(h);
    *header = zolva::encode_meta_header(h);
  }
  int fd = ::open(image.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  const off_t at = st.st_size / 4096 * 4096 - (64 << 20);
  // One header block, then the configuration in whole blocks filled up with zeros: 5000 bytes take
  // 2 blocks, so the area is 4096 + 8192 = 12288 bytes.
  std::string area(4096 + (bytes.size() + 4095) / 4096 * 4096, '\0');
  std::memcpy(area.data(), header->data(), 4096);
  std::memcpy(area.data() + 4096, bytes.data(), bytes.size());
  ASSERT_EQ(::pwrite(fd, area.data(), area.size(), at), static_cast<ssize_t>(area.size()));
  ::close(fd);
}

// The header gets the UUID of the configuration itself, so the two agree.
void WriteConfigCopy(const std::string& id, const zvapi::ZolvaConfig& c, int64_t time) {
  WriteCopy(ImageOf(id), c.SerializeAsString(), c.uuid_low(), c.uuid_high(), time);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The two copies differ in their write time only, so the last two checks show that each disk name
// led to its own image.
TEST(RestoreScan, SameByteOffsetFor512And4096ByteBlocks) {
  simhost::TempMachine tm(Drives(1, 1));
  zvapi::ZolvaConfig c = Config(7);
  WriteConfigCopy("nvme:nvme0", c, 1700000000);
  WriteConfigCopy("scsi:scsi0", c, 1700000001);
  for (const char* id : {"nvme:nvme0", "scsi:scsi0"}) {
    DiskScan s = ScanDisk(DiskName(id));
    ASSERT_TRUE(s.found) << id << ": " << s.skip_line;
    EXPECT_EQ(s.found->Devpath, DiskName(id));
    EXPECT_EQ(s.found->Config.config_epoch(), 7u);
    EXPECT_EQ(s.found->Uuid, "efcdab89-6745-2321-2143-6587a9cbed3f");
  }
  EXPECT_EQ(ScanDisk(DiskName("scsi:scsi0")).found->Timestamp, 1700000001);
  EXPECT_EQ(ScanDisk(DiskName("nvme:nvme0")).found->Timestamp, 1700000000);
}

TEST(RestoreScan, ConfigOf5000BytesReadsTwoBlocks) {
  simhost::TempMachine tm(Drives(1, 0));
  zvapi::ZolvaConfig c = Config(3);
  (*c.mutable_dg_map())[0].set_description(std::string(4900, 'd'));
  std::string bytes = c.SerializeAsString();
  bytes.resize(5000);  // not a valid message any more, but the CRC covers exactly 5000 bytes
  // The header's UUID halves 1 and 2 need not match anything, as the scan ends at decoding.
  WriteCopy(ImageOf("nvme:nvme0"), bytes, 1, 2, 100);
  DiskScan s = ScanDisk(DiskName("nvme:nvme0"));
  ASSERT_FALSE(s.found);
  // A CRC mismatch has a Skip line of its own, so this one shows that the CRC over the 5000 bytes
  // held.
  EXPECT_EQ(s.skip_line, "Skip " + DiskName("nvme:nvme0") + ": failed to decode config\n");
  std::string journal = ReadFile(tm.root() + "/journal.jsonl");
  // 5000 bytes rounded up to whole blocks are 8192, the read length looked for in the machine's
  // journal.
  EXPECT_NE(journal.find("\"length\":8192"), std::string::npos);
}

TEST(RestoreScan, SkipLines) {
  simhost::TempMachine tm(Drives(1, 0));
  const std::string name = DiskName("nvme:nvme0");
  const std::string image = ImageOf("nvme:nvme0");
  const std::string bytes = Config(1).SerializeAsString();

  // Nothing has been written to the image yet. Each later step overwrites the copy of the one
  // before, so the order matters only here.
  EXPECT_EQ(ScanDisk(name).skip_line, "Skip " + name + ": no config found\n");

  WriteCopy(image, bytes, 1, 2, 5, [](zolva::ZolvaMetaHeader& h) { h.header_crc += 1; });
  // The same arguments give the header as it was before spoiling, and so the CRC the scan
  // computes; the stored one is higher by 1.
  auto good = zolva::build_meta_header(bytes, 1, 2, 5);
  const uint32_t computed = zolva::meta_header_crc(*good);
  EXPECT_EQ(ScanDisk(name).skip_line, "Skip " + name + ": header CRC mismatch (" +
                                          std::to_string(computed) +
                                          " != " + std::to_string(computed + 1) + ")\n");

  // A valid header CRC over a length the region cannot hold: refused before any read.
  WriteCopy(image, bytes, 1, 2, 5, [](zolva::ZolvaMetaHeader& h) {
    // 0xfffffff0 is 4294967280, far above the region's 2097152 bytes (2 MiB).
    h.config_len = 0xfffffff0u;
    // Computed while `h` still holds the old CRC, so this relies on meta_header_crc leaving that
    // field out.
    h.header_crc = zolva::meta_header_crc(zolva::encode_meta_header(h));
  });
  EXPECT_EQ(ScanDisk(name).skip_line,
            "Skip " + name + ": config size too large (4294967280 > 2097152)\n");

  std::string spoiled = bytes;
  WriteCopy(image, spoiled, 1, 2, 5, [](zolva::ZolvaMetaHeader& h) {
    // The stored CRC is changed instead of the configuration, and the header CRC is renewed so
    // that the scan gets past the header check.
    h.config_crc ^= 1;
    h.header_crc = zolva::meta_header_crc(zolva::encode_meta_header(h));
  });
  // Only the reason is compared, as the two CRC values are not worked out here.
  EXPECT_NE(ScanDisk(name).skip_line.find(": config CRC mismatch ("), std::string::npos);

  EXPECT_EQ(ScanDisk("\\\\.\\PhysicalDrive77").skip_line,
            "Skip \\\\.\\PhysicalDrive77: CreateFile() failed: The system cannot find the file "
            "specified.\n");
}

TEST(RestoreDrivers, ProductControllersMoveAndDisksAppear) {
  simhost::TempMachine tm(Drives(3, 0));
  auto m = w32::detail::machine();
  // A controller bound to the product driver shows no disk to Windows, so nvme0 and nvme2 are
  // absent from the first list.
  simhost::set_nvme_binding(*m, 0, simhost::NvmeBinding::kProduct);
  simhost::set_nvme_binding(*m, 2, simhost::NvmeBinding::kProduct);
  std::vector<std::string> before;
  ASSERT_FALSE(EnumPhysicalDrives(&before));
  EXPECT_EQ(before.size(), 2u);  // the OS disk and nvme1

  testing::internal::CaptureStdout();
  FindAndUnbindDriver("zolva nvme controller");           // letter case does not matter
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // the end of the walk prints nothing
  for (const auto& c : simhost::list_nvme_controllers(*m))
    EXPECT_EQ(c.binding, simhost::NvmeBinding::kInbox) << c.config.name;

  std::vector<std::string> after;
  ASSERT_FALSE(EnumPhysicalDrives(&after));
  // The two from before plus nvme0 and nvme2, which came back with the inbox driver.
  ASSERT_EQ(after.size(), 4u);
  // Compared as a whole, so the enumeration must also keep the order of list_disks.
  std::vector<std::string> expected;
  for (const auto& d : simhost::list_disks(*m))
    expected.push_back("\\\\.\\PhysicalDrive" + std::to_string(d.number));
  EXPECT_EQ(after, expected);
}

TEST(RestoreDrivers, OnlyCompatibleDriverIsTheProductOne) {
  simhost::InitOptions o = Drives(1, 0);
  // One controller that the inbox driver does not fit, so there is no other driver to move it to.
  o.from = nlohmann::json{{"nvme", nlohmann::json::array({{{"name", "nvme0"},
                                                           {"size", 256ull << 20},
                                                           {"inbox_driver_compatible", false}}})}};
  simhost::TempMachine tm(o);
  auto m = w32::detail::machine();
  simhost::set_nvme_binding(*m, 0, simhost::NvmeBinding::kProduct);
  testing::internal::CaptureStdout();
  FindAndUnbindDriver("Zolva NVMe Controller");
  // Finding no other driver is silent, and the controller stays where it was.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(simhost::list_nvme_controllers(*w32::detail::machine())[0].binding,
            simhost::NvmeBinding::kProduct);
}

TEST(RestoreChoice, Selection) {
  struct Case {
    const char* word;
    bool ok;
    int64_t value;
  } cases[] = {
      {"0", true, 0},     {"1", true, 1},      {"0x1", true, 1},      {"0X1f", true, 31},
      {"010", true, 8},   {"0o10", true, 8},   {"0b11", true, 3},     {"1_0", true, 10},
      {"-3", true, -3},   {"+2", true, 2},     {"", false, 0},        {"abc", false, 0},
      {"08", false, 0},   {"0x", false, 0},    {"1__0", false, 0},    {"_1", false, 0},
      {"511", true, 511}, {"512", false, 511}, {"-513", false, -512}, {"99999999999", false, 511},
  };
  for (const auto& c : cases) {
    // A value outside the accepted range and unlike any expected one, so a rejected word that left
    // `v` untouched would show. "08" gives 0 because 8 is no octal digit, while "512" is a number
    // and gives the bound 511.
    int64_t v = -77;
    EXPECT_EQ(ParseSelection(c.word, &v), c.ok) << c.word;
    EXPECT_EQ(v, c.value) << c.word;
  }
}

// Copies as "uuid:epoch@time" words; the index chosen and the notes' count.
TEST(RestoreChoice, HighestEpochOfAConfigWinsAndTheWriteTimeBreaksATie) {
  auto copies = [](std::vector<std::string> words) {
    std::vector<ZolvaConfigInfo> out;
    for (const auto& w : words) {
      // In "u:5@100" the colon is at 1 and the @ at 3: UUID "u", epoch "5", time "100". The epoch
      // is read as unsigned, since one case needs 9223372036854775808.
      const size_t colon = w.find(':'), at = w.find('@');
      ZolvaConfigInfo info{"d", std::stoll(w.substr(at + 1)), w.substr(0, colon), {}};
      info.Config.set_config_epoch(std::stoull(w.substr(colon + 1, at - colon - 1)));
      out.push_back(std::move(info));
    }
    return out;
  };
  struct Case {
    const char* name;
    std::vector<std::string> copies;
    size_t chosen;
    size_t notes;
  } cases[] = {
      {"later time wins among equal epochs", {"u:5@100", "u:5@200"}, 1, 0},
      {"equal epoch and time: the first", {"u:5@200", "u:5@200"}, 0, 0},
      {"no time above 0: the first", {"u:5@0", "u:5@-5"}, 0, 0},
      {"times from 0", {"u:5@-5", "u:5@3", "u:5@3", "u:5@2"}, 1, 0},
      {"stale copy with a later write time", {"u:7@100", "u:6@900", "u:7@100"}, 0, 1},
      {"one write second, two epochs", {"u:6@500", "u:7@500", "u:6@500"}, 1, 1},
      {"the epoch beats a clock set back", {"u:3@1000", "u:4@10"}, 1, 1},
      {"epochs are unsigned", {"u:9223372036854775807@1", "u:9223372036854775808@1"}, 1, 1},
      // Another machine's newer copy on one drive: the configuration most drives carry wins.
      {"two configs: the one most drives carry", {"a:9@100", "b:20@900", "a:8@400"}, 0, 2},
  };
  // In the last case `a` is on drives 0 and 2 and `b` on drive 1, so `a` wins although `b` has
  // epoch 20; within `a`, epoch 9 beats 8. Its two notes are for the differing epochs of `a` and
  // for the second UUID.
  for (const auto& c : cases) {
    const CopyChoice got = ChooseNewest(copies(c.copies));
    EXPECT_EQ(got.chosen, c.chosen) << c.name;
    EXPECT_EQ(got.notes.size(), c.notes) << c.name;
  }
  // One drive each, so there is no choice, whatever the epochs and times. The lines follow the
  // scan order, `b` before `a`.
  const CopyChoice tie = ChooseNewest(copies({"b:1@300", "a:9@900"}));
  EXPECT_EQ(tie.tied,
            (std::vector<std::string>{"config b on 1 drive (0)", "config a on 1 drive (1)"}));
  // Two drives against one is no tie.
  EXPECT_TRUE(ChooseNewest(copies({"a:1@1", "b:1@1", "a:1@1"})).tied.empty());
  const std::vector<ZolvaConfigInfo> grouped =
      GroupByUuid(copies({"a:1@1", "b:2@2", "a:3@3", "c:4@4", "b:5@5"}));
  std::vector<uint64_t> epochs;
  for (const auto& c : grouped) epochs.push_back(c.Config.config_epoch());
  // Each epoch equals the copy's place in the input, so the result reads as a(1, 3), b(2, 5),
  // c(4).
  EXPECT_EQ(epochs, (std::vector<uint64_t>{1, 3, 2, 5, 4}));
  EXPECT_EQ(GroupHeading("a", 2), "Config a (2 drives):");
  // Drive 1 has the latest write time but missed a save, so the note names it as the one behind.
  const CopyChoice stale = ChooseNewest(copies({"u:7@100", "u:6@900", "u:7@100"}));
  ASSERT_EQ(stale.notes.size(), 1u);
  EXPECT_EQ(stale.notes[0],
            "The copies of config UUID u disagree: Epoch 7 on 2 drives (0, 2), Epoch 6 on 1 drive "
            "(1). The highest epoch is the newest config.");
  EXPECT_EQ(timeToString(0), "");
}

TEST(RestoreChoice, TheCopyLineKeepsTheFieldOrder) {
  ZolvaConfigInfo info{"\\\\.\\PhysicalDrive2", 100, "efcdab89-6745-2321-2143-6587a9cbed3f", {}};
  info.Config.set_config_epoch(7);
  // The time text comes from timeToString itself, so this fixes the order of the fields and not
  // the form of the time.
  EXPECT_EQ(CopyLine(3, info),
            "3: Device \\\\.\\PhysicalDrive2, UUID efcdab89-6745-2321-2143-6587a9cbed3f, "
            "Epoch 7, Time " +
                timeToString(100));
}

TEST(RestoreFile, PrivateAndReplacedWhole) {
  simhost::TempMachine tm(Drives(0, 0));
  const std::string path = tm.native(kRestoreConfigPath);
  { std::ofstream(path) << "old contents that are longer"; }
  ::chmod(path.c_str(), 0644);
  // The length 9 is given because the zero byte would end a plain C string after "new". The old
  // contents are longer, so a file written in place without truncation would keep a tail.
  ASSERT_FALSE(WriteConfigFile(kRestoreConfigPath, std::string("new\0bytes", 9)));
  EXPECT_EQ(ReadFile(path), std::string("new\0bytes", 9));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The file was 0644 before; it is private now because a new file took its place.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A missing folder fails and leaves nothing behind.
  Error err = WriteConfigFile("C:\\nowhere\\zolva.conf", "x");
  // An Error that tests true is a failure.
  EXPECT_TRUE(err);
  EXPECT_NE(err.message().find("C:\\nowhere\\zolva.conf"), std::string::npos);
}

}  // namespace
}  // namespace zolvactl::restore
