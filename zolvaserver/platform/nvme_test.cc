// NVMe discovery and admin commands against a simulated machine in a temporary folder. Request
// bytes are checked in the machine's journal with offsets written here, independent of the
// platform code's records; reply checks run against a scripted device.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "simhost/machine/devices.h"
#include "simhost/machine/faults.h"
#include "simhost/machine/journal.h"
#include "simhost/machine/machine.h"
#include "simhost/machine/temp_machine.h"
#include "simhost/w32/internal.h"
#include "w32/w32.h"
#include "zolvaserver/platform/kernel_ioctl.h"
#include "zolvaserver/platform/nvme_admin.h"
#include "zolvaserver/platform/nvme_discovery.h"
#include "zolvaserver/platform/testing/log_capture_test_util.h"

namespace zolva {
namespace {

using nlohmann::json;

// Wraps a JSON array of controllers as the machine description. Each object names just the
// properties a test cares about, and an empty object still yields a working controller.
simhost::InitOptions with_nvme(json nvme) {
  simhost::InitOptions o;
  o.from = json{{"nvme", std::move(nvme)}};
  return o;
}

// Copies the bytes, so off need not be aligned. Nothing here checks that off + 4 lies inside b,
// which is why the size assertions stand before the word loops.
uint32_t get32(const std::vector<uint8_t>& b, size_t off) {
  uint32_t v;
  std::memcpy(&v, b.data() + off, 4);
  return v;
}

// The request bytes of the last DeviceIoControl with that code.
std::vector<uint8_t> last_request(const simhost::TempMachine& tm, const std::string& code) {
  auto m = simhost::Machine::open(tm.root());
  std::vector<uint8_t> out;
  // The whole journal is walked and each match overwrites the one before, so the latest request
  // wins. With no match the result is empty and a size assertion catches it.
  for (const auto& l : m->journal().read_all())
    if (l.value("call", "") == "DeviceIoControl" && l["args"].value("code", "") == code)
      out = simhost::from_hex(l["args"].value("in", ""));
  return out;
}

// Controller 0 keeps the inbox driver, 1 is moved to the product's driver and 2 has an inactive
// interface. Whole sets are compared, so controller 2 turning up in either list fails the test as
// surely as a missing path would.
TEST(NvmeDiscovery, ListsByBindingAndSkipsInactiveInterfaces) {
  simhost::TempMachine tm(
      with_nvme(json::array({json::object(), json::object(), {{"interface_active", false}}})));
  auto m = simhost::Machine::open(tm.root());
  simhost::set_nvme_binding(*m, 1, simhost::NvmeBinding::kProduct);
  std::set<std::string> inbox, bound;
  EXPECT_EQ(zolva_os_nvme_list(inbox, false), 0);
  EXPECT_EQ(zolva_os_nvme_list(bound, true), 0);
  auto ctrls = simhost::list_nvme_controllers(*m);
  EXPECT_EQ(inbox, std::set<std::string>{ctrls[0].storport_path});
  EXPECT_EQ(bound, std::set<std::string>{ctrls[1].storport_path});
}

// One controller for each way to an NQN: an empty subnqn is replaced by a built name, version 0
// has its subnqn ignored, and a usable subnqn is kept without its trailing spaces.
TEST(NvmeDiscovery, NqnRules) {
  simhost::TempMachine tm(with_nvme(json::array({
      {{"vendor_id", "0x144d"},
       {"subsystem_vendor_id", "0x144d"},
       {"serial", "S4EWNX0R123456"},
       {"model", "SIM NVMe 980"},
       {"subnqn", ""}},
      {{"version", 0},
       {"subnqn", "nqn.2024-01.org.example:ignored"},
       {"serial", "ZZ1"},
       {"model", "M2"}},
      {{"subnqn", "nqn.2024-01.org.example:kept   "}},
  })));
  auto ctrls = simhost::list_nvme_controllers(*simhost::Machine::open(tm.root()));
  std::string nqn, model, serial, fw, transport;
  uint64_t size = 0;
  NVMeCtrlCaps caps;
  ASSERT_EQ(zolva_os_nvme_get_info(ctrls[0].storport_path, nqn, model, serial, fw, size, transport,
                                   &caps),
            0);
  // The built name is the prefix, both vendor ids as four hexadecimal digits, the serial and the
  // model. The serial keeps its padding in the middle (14 characters and 6 spaces make 20), while
  // the model's padding at the end is trimmed away.
  EXPECT_EQ(nqn, "nqn.2014.08.org.nvmexpress:144d144dS4EWNX0R123456      SIM NVMe 980");
  // Unlike the NQN, the single fields come back at their full padded width: 20 for the serial, 40
  // for the model and 8 for the firmware.
  EXPECT_EQ(serial, "S4EWNX0R123456      ");
  EXPECT_EQ(model.size(), 40u);
  EXPECT_EQ(fw, "1.0.0   ");
  EXPECT_EQ(transport, "pcie");
  EXPECT_EQ(caps.words[4], 0xDEADBEEFu);
  // caps was declared without an initial value, so this zero has to be written by the call.
  EXPECT_EQ(caps.words[0], 0u);
  ASSERT_EQ(zolva_os_nvme_get_info(ctrls[1].storport_path, nqn, model, serial, fw, size, transport),
            0);
  // rfind with position 0 is a starts-with test. This controller sets no vendor ids, so 1e0f is
  // the simulated machine's own value for both.
  EXPECT_EQ(nqn.rfind("nqn.2014.08.org.nvmexpress:1e0f1e0fZZ1", 0), 0u) << nqn;
  ASSERT_EQ(zolva_os_nvme_get_info(ctrls[2].storport_path, nqn, model, serial, fw, size, transport),
            0);
  EXPECT_EQ(nqn, "nqn.2024-01.org.example:kept");
  // The lookup ignores the wanted NQN's trailing spaces.
  std::string path;
  // The device holds three trailing spaces and the wanted text has two, so they match only when
  // both sides are trimmed.
  EXPECT_EQ(zolva_os_nvme_get_devpath("nqn.2024-01.org.example:kept  ", path, false), 0);
  EXPECT_EQ(path, ctrls[2].storport_path);
  EXPECT_EQ(zolva_os_nvme_get_devpath("nqn.none", path, false), -2);
  // The controller exists but is on the inbox driver, so a search among bound controllers must not
  // find it.
  EXPECT_EQ(zolva_os_nvme_get_devpath("nqn.2024-01.org.example:kept", path, true), -2);
}

// The size must come back in bytes whatever the block format. With lba_shift 12 a block has 4096
// bytes, so 4096000000 bytes are 1000000 blocks; the second controller reports shift 0 and must
// still give its 512000000 bytes.
TEST(NvmeDiscovery, NamespaceSizeFollowsTheFormat) {
  simhost::TempMachine tm(with_nvme(json::array(
      {{{"size", 4096000000ull}, {"lba_shift", 12}}, {{"size", 512000000ull}, {"lba_shift", 0}}})));
  auto ctrls = simhost::list_nvme_controllers(*simhost::Machine::open(tm.root()));
  std::string nqn, model, serial, fw, transport;
  uint64_t size = 0;
  ASSERT_EQ(zolva_os_nvme_get_info(ctrls[0].storport_path, nqn, model, serial, fw, size, transport),
            0);
  EXPECT_EQ(size, 4096000000ull);
  ASSERT_EQ(zolva_os_nvme_get_info(ctrls[1].storport_path, nqn, model, serial, fw, size, transport),
            0);
  EXPECT_EQ(size, 512000000ull);
}

// The controller and its slot get different buses and devices, so a lookup that returned one for
// the other would show.
TEST(NvmeDiscovery, PciLocationsNumaAndPdoName) {
  simhost::TempMachine tm(with_nvme(json::array({{{"address", "0001:3b:00.0"},
                                                  {"slot", "0001:3a:02.0"},
                                                  {"numa_node", 1},
                                                  {"subnqn", "nqn.a"}}})));
  auto ctrls = simhost::list_nvme_controllers(*simhost::Machine::open(tm.root()));
  PciAddress a = 0;
  ASSERT_EQ(get_bdf_by_nqn("nqn.a", a, false), 0);
  // Segment 1 and bus 0x3b pack to 0x013b0000. The text form then has five segment digits,
  // although the description was written with four.
  EXPECT_EQ(a, (1ull << 24) | (0x3bull << 16));
  EXPECT_EQ(pci_address_text(a), "00001:3b:00.0");
  ASSERT_EQ(get_slot_bdf_by_nqn("nqn.a", a, false), 0);
  // Bus 0x3a, device 2 packs to 0x013a0200.
  EXPECT_EQ(a, (1ull << 24) | (0x3aull << 16) | (2ull << 8));
  int32_t node = -1;
  EXPECT_EQ(get_numa_node_by_nqn("nqn.a", node), 0);
  EXPECT_EQ(node, 1);
  EXPECT_EQ(get_numa_node_by_nqn("nqn.none", node), -2);
  BlkCreateRequest req{};
  std::strcpy(req.path, ctrls[0].storport_path.c_str());
  ASSERT_EQ(get_pdo_name(&req), 0);
  EXPECT_EQ(std::u16string(req.pdo_name), u"\\Device\\NTPNP_PCI0020");
}

// The text must match from its first to its last character: a missing function part or one
// trailing space gives 0. Values too wide for their field keep their low bits: 131073 is 0x20001,
// which leaves 1 in 17 bits, and bus 257 is 0x101, which leaves 1 in 8.
TEST(NvmeDiscovery, ParsePciLocationTexts) {
  const std::vector<std::pair<std::u16string, PciAddress>> cases = {
      {u"PCI bus 3, device 0, function 0", 3ull << 16},
      {u"PCI bus 59, device 2, function 1", (59ull << 16) | (2ull << 8) | 1},
      {u"PCI Segment 1, bus 59, device 0, function 0", (1ull << 24) | (59ull << 16)},
      {u"PCI Segment 131073, bus 257, device 0, function 0",
       (1ull << 24) | (1ull << 16)},  // low bits
      {u"PCI bus 3, device 0", 0},
      {u"Bus Number 0, Target Id 1, LUN 0", 0},
      {u"PCI bus 3, device 0, function 0 ", 0},
  };
  for (const auto& [text, want] : cases) {
    // Starting from 99 shows that a text that does not match stores 0 and does not leave the old
    // value.
    PciAddress a = 99;
    parse_pci_location(text, a);
    EXPECT_EQ(a, want) << std::string(text.begin(), text.end());
  }
}

// Runs each command and then looks up its request. Identify, the log read and the feature query
// share one control code, so last_request has to be called before the next of them is sent.
TEST(NvmeAdmin, RequestBytesAndCapabilities) {
  simhost::TempMachine tm(
      with_nvme(json::array({{{"oacs", 8}, {"oncs", "0x0d"}, {"vwc", 1}, {"dlfeat", 1}}})));
  const std::string path =
      simhost::list_nvme_controllers(*simhost::Machine::open(tm.root()))[0].storport_path;
  uint64_t caps = 0;
  ASSERT_EQ(zolva_os_nvme_identify(path, caps), 0);
  // In oncs, 0x0d sets bits 0, 2 and 3: compare, dataset management and write zeroes. The
  // comparison is exact, so an extra capability bit fails too.
  EXPECT_EQ(caps, uint64_t(ns_management | dataset_management | write_zeroes | compare |
                           volatile_write_cache | deallocate_reads_zero));
  // Identify Namespace was the last query: 4144 bytes, property 49, NVMe, identify, CNS 0, nsid 1.
  auto q = last_request(tm, "0x2d1400");
  // 4144 is 8 bytes of leading words, a 40-byte record and 4096 bytes for the reply data. In the
  // same way the log request below has 48 + 512 = 560 bytes and the feature query 48 + 4 = 52.
  ASSERT_EQ(q.size(), 4144u);
  const std::vector<uint32_t> want_ns = {49, 0, 3, 1, 0, 1, 40, 4096, 0, 0, 0, 0};
  for (size_t i = 0; i < want_ns.size(); ++i)
    EXPECT_EQ(get32(q, 4 * i), want_ns[i]) << "word " << i;

  uint8_t log[512] = {};
  ASSERT_EQ(zolva_os_nvme_get_smart_log(path, log), 0);
  // Bytes 1 and 2 form a little-endian number: 310 is 0x136, so log[1] is 0x36 and log[2] is 1.
  EXPECT_EQ(log[1] | log[2] << 8, 310);
  q = last_request(tm, "0x2d1400");
  ASSERT_EQ(q.size(), 560u);
  const std::vector<uint32_t> want_log = {49, 0, 3, 2, 2, 0, 40, 512};
  for (size_t i = 0; i < want_log.size(); ++i)
    EXPECT_EQ(get32(q, 4 * i), want_log[i]) << "word " << i;

  bool on = false;
  ASSERT_EQ(zolva_os_nvme_get_feature(path, on), 0);
  EXPECT_TRUE(on);
  q = last_request(tm, "0x2d1400");
  ASSERT_EQ(q.size(), 52u);
  const std::vector<uint32_t> want_feat = {49, 0, 3, 3, 6, 0, 40, 4};
  for (size_t i = 0; i < want_feat.size(); ++i)
    EXPECT_EQ(get32(q, 4 * i), want_feat[i]) << "word " << i;

  ASSERT_EQ(zolva_os_nvme_set_feature(path, false), 0);
  q = last_request(tm, "0x2d93fc");
  ASSERT_EQ(q.size(), 76u);
  const std::vector<uint32_t> want_set = {49, 0, 3, 3, 6, 0, 40, 4};
  for (size_t i = 0; i < want_set.size(); ++i)
    EXPECT_EQ(get32(q, 4 * i), want_set[i]) << "word " << i;
  ASSERT_EQ(zolva_os_nvme_get_feature(path, on), 0);
  EXPECT_FALSE(on);
  ASSERT_EQ(zolva_os_nvme_set_feature(path, true), 0);
  // Byte 20 is word 5, which carries the new value: 0 in the request that switched the feature
  // off, 1 here.
  EXPECT_EQ(get32(last_request(tm, "0x2d93fc"), 20), 1u);
  ASSERT_EQ(zolva_os_nvme_get_feature(path, on), 0);
  EXPECT_TRUE(on);
}

// A controller that reports no namespaces is refused although the command itself succeeded.
TEST(NvmeAdmin, ZeroNamespacesFailIdentify) {
  simhost::TempMachine tm(with_nvme(json::array({{{"nn", 0}}})));
  const std::string path =
      simhost::list_nvme_controllers(*simhost::Machine::open(tm.root()))[0].storport_path;
  testing::LogCapture log;
  uint64_t caps = 77;
  EXPECT_EQ(zolva_os_nvme_identify(path, caps), -22);
  // The 77 is gone: a failed identify leaves no stale capability bits behind.
  EXPECT_EQ(caps, 0u);
  EXPECT_TRUE(log.has("Get Identify Controller Data not valid."));
  std::string nqn, model, serial, fw, transport;
  uint64_t size = 0;
  EXPECT_EQ(zolva_os_nvme_get_info(path, nqn, model, serial, fw, size, transport), -22);
  WinResult rc = 0;
  // A failed open is reported twice, by the invalid handle and by the errno-style number in rc.
  EXPECT_EQ(open_nvme_path("\\\\?\\pci#nothing", &rc), w32::INVALID_HANDLE_VALUE);
  EXPECT_EQ(rc, -2);
}

// Path operations give errno-style results throughout: a failed open gives the errno-style
// number of its Windows error, so that a denied open (-13) is told apart from a failed control
// (-5 for the feature query, -22 for identify).
TEST(NvmeAdmin, AFailedOpenIsToldApartFromAFailedCommand) {
  simhost::TempMachine tm(with_nvme(json::array({{{"vwc", 1}, {"subnqn", "nqn.a"}}})));
  auto m = simhost::Machine::open(tm.root());
  const std::string path = simhost::list_nvme_controllers(*m)[0].storport_path;
  struct Case {
    const char* name;
    const char* point;
    uint32_t error;
    int feature;   // zolva_os_nvme_get_feature
    int identity;  // zolva_os_nvme_get_info
  } cases[] = {
      {"denied open", "CreateFileW", 5, -13, -13},
      {"no such path", "CreateFileW", 2, -2, -2},
      {"path in use", "CreateFileW", 32, -16, -16},
      {"control fails", "ioctl.0x2d1400", 31, -5, -22},
  };
  for (const Case& c : cases) {
    simhost::Fault f;
    f.point = c.point;
    f.error = c.error;
    // The fault fires once, so it is added again before the second call; otherwise only the
    // feature query would meet it.
    f.count = 1;
    simhost::add_fault(m->state(), f);
    bool on = false;
    EXPECT_EQ(zolva_os_nvme_get_feature(path, on), c.feature) << c.name;
    simhost::add_fault(m->state(), f);
    std::string nqn, model, serial, fw, transport;
    uint64_t size = 0;
    EXPECT_EQ(zolva_os_nvme_get_info(path, nqn, model, serial, fw, size, transport), c.identity)
        << c.name;
    // Removes whatever was not used up, so that one case cannot fail the next.
    simhost::clear_faults(m->state(), "");
  }
  // The NUMA query: no controller with the NQN (-2) apart from a query that was denied (-13).
  int32_t node = 0;
  EXPECT_EQ(get_numa_node_by_nqn("nqn.none", node), -2);
  simhost::Fault denied;
  denied.point = "GetNumaNodeNumberFromHandle";
  denied.error = 5;
  simhost::add_fault(m->state(), denied);
  // The controller is found by its NQN as usual and only the node query fails, so the answer is
  // -13 and not the lookup's -2.
  EXPECT_EQ(get_numa_node_by_nqn("nqn.a", node), -13);
  // node began at 0, which is a valid node number; -1 keeps a failed query from being read as node
  // 0.
  EXPECT_EQ(node, -1);
}

TEST(NvmeAdmin, TrimDeallocatesTheWholeDisk) {
  simhost::TempMachine tm(with_nvme(json::array({json::object()})));
  auto m = simhost::Machine::open(tm.root());
  auto disk = simhost::find_disk_by_id(*m, "nvme:nvme0");
  ASSERT_TRUE(disk);
  {
    // Writes straight into the disk's backing file, 1 MiB from its start, so that the zeros read
    // back later can come only from the deallocation. The mode "r+b" changes the file in place
    // without truncating it.
    FILE* f = std::fopen(disk->image.c_str(), "r+b");
    ASSERT_TRUE(f);
    std::fseek(f, 1 << 20, SEEK_SET);
    std::fputs("data", f);
    std::fclose(f);
  }
  ASSERT_EQ(zolva_os_nvme_dealloc(disk->interface_path), 0);
  auto q = last_request(tm, "0x2d9404");
  ASSERT_EQ(q.size(), 28u);
  // The first word repeats the size of the whole request. The loop below covers the last four
  // words, at bytes 12, 16, 20 and 24.
  EXPECT_EQ(get32(q, 0), 28u);
  EXPECT_EQ(get32(q, 4), 1u);
  EXPECT_EQ(get32(q, 8), 0x80000001u);
  for (size_t o = 12; o < 28; o += 4) EXPECT_EQ(get32(q, o), 0u);
  FILE* f = std::fopen(disk->image.c_str(), "rb");
  std::fseek(f, 1 << 20, SEEK_SET);
  // Starts as ones, so zeros must really have been read. The comparison passes lengths because NUL
  // bytes would otherwise end the strings.
  char got[4] = {1, 1, 1, 1};
  ASSERT_EQ(std::fread(got, 1, 4, f), 4u);
  std::fclose(f);
  EXPECT_EQ(std::string(got, 4), std::string(4, '\0'));
}

// A device whose replies a test scripts, for the reply checks.
class ScriptedNvme final : public w32::detail::Object, public w32::detail::ControlTarget {
 public:
  using Script = std::function<void(uint8_t* buf, uint32_t size)>;
  explicit ScriptedNvme(Script s) : script_(std::move(s)) {}
  const char* kind() const override { return "scripted"; }
  // Builds a well-formed reply first and lets the script spoil it, so a script states only the
  // fields it changes. Both buffers must hold at least 48 bytes, since nothing here checks their
  // sizes.
  uint32_t control(const w32::detail::ControlRequest& r, uint32_t* returned) override {
    auto* out = static_cast<uint8_t*>(r.out);
    std::memset(out, 0, r.out_size);
    uint32_t w[] = {48, 48};
    std::memcpy(out, w, 8);
    // Echoes the request's 40-byte record. Its data offset and length are thus valid in the reply
    // until a script overwrites them.
    std::memcpy(out + 8, static_cast<const uint8_t*>(r.in) + 8, 40);
    // Runs last, so that its writes are not covered by the defaults above.
    script_(out, r.out_size);
    *returned = r.out_size;
    return 0;
  }
  // Hands the script to the device opener, which is registered once for the suite and captures
  // nothing. It holds one script at a time, to be set before the open.
  static Script& current() {
    static Script s;
    return s;
  }

 private:
  Script script_;
};

class NvmeReplies : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    w32::detail::register_device_opener(
        [](const w32::detail::DeviceOpen& o,
           uint32_t* error) -> std::shared_ptr<w32::detail::Object> {
          if (o.name != "SCRIPTEDNVME") return nullptr;
          *error = 0;
          // The device gets its own copy of the script, so replacing the current one later does
          // not alter a handle already open.
          return std::make_shared<ScriptedNvme>(ScriptedNvme::current());
        });
  }
  // Sets the script, opens the device and passes the handle to run. The order matters, because the
  // script is picked up at the open. The handle is closed here, so run must not close it.
  ErrnoResult with(ScriptedNvme::Script s, const std::function<ErrnoResult(w32::HANDLE)>& run) {
    ScriptedNvme::current() = std::move(s);
    WinResult rc = 0;
    w32::HANDLE h = open_nvme_path("\\\\.\\SCRIPTEDNVME", &rc);
    EXPECT_NE(h, w32::INVALID_HANDLE_VALUE);
    ErrnoResult r = run(h);
    w32::CloseHandle(h);
    return r;
  }
  static void put(uint8_t* b, size_t off, uint32_t v) { std::memcpy(b + off, &v, 4); }
  simhost::TempMachine tm_;
};

// Data offsets count from the record at byte 8, so offset 40 means byte 48, where 0xABCD lies.
// Offset 36 would point into the record itself, and 41 would end at 8 + 41 + 4 = 53.
TEST_F(NvmeReplies, FeatureDataOffsetAndLength) {
  auto feature = [&](uint32_t off, uint32_t len, uint32_t* data, uint32_t* dw0) {
    return with(
        [=](uint8_t* b, uint32_t) {
          put(b, 8 + 16, off);
          put(b, 8 + 20, len);
          put(b, 8 + 24, 1);   // completion dword 0
          put(b, 48, 0xABCD);  // the 4 bytes right after the 40-byte record
        },
        [&](w32::HANDLE h) { return nvme_get_feature(h, 6, *data, *dw0); });
  };
  uint32_t data = 0, dw0 = 0;
  EXPECT_EQ(feature(40, 4, &data, &dw0), 0);
  EXPECT_EQ(data, 0xABCDu);
  EXPECT_EQ(dw0, 1u);
  testing::LogCapture log;
  data = 5;
  EXPECT_EQ(feature(36, 4, &data, &dw0), -22);
  // A refused reply leaves the caller's value untouched.
  EXPECT_EQ(data, 5u);
  EXPECT_TRUE(
      log.has("nvme_get_featulre: ProtocolSpecificData got invalid NVME_CDW11_FEATURES data size "
              "and offset."));
  EXPECT_EQ(feature(40, 3, &data, &dw0), -22);
  EXPECT_EQ(feature(41, 4, &data, &dw0), -22);  // would read past the 52-byte buffer
}

// Each case spoils one part of a reply and expects -22 with the message of exactly that check, so
// a refusal for another reason does not pass.
TEST_F(NvmeReplies, DescriptorAndBoundsChecks) {
  uint8_t out[4096];
  struct Case {
    const char* name;
    ScriptedNvme::Script script;
    std::function<ErrnoResult(w32::HANDLE)> run;
    const char* log;
  };
  // The smallest identify reply that is accepted. The namespace count must not be zero, as a
  // controller without namespaces is refused.
  auto identify_ok = [](uint8_t* b, uint32_t) {
    put(b, 8 + 16, 40);
    put(b, 8 + 20, 4096);
    b[48] = 1;            // vendor id
    put(b, 48 + 516, 1);  // namespaces
  };
  const std::vector<Case> cases = {
      {"bad version", [](uint8_t* b, uint32_t) { put(b, 0, 47); },
       [&](w32::HANDLE h) { return nvme_identify_controller(h, out); },
       "Get Identify Controller Data - data descriptor header not valid."},
      {"controller offset past the buffer",
       [&](uint8_t* b, uint32_t n) {
         // Starts from the good reply, so the offset is the only fault: 8 + 48 + 4096 = 4152,
         // which is 8 bytes past the 4144-byte buffer.
         identify_ok(b, n);
         put(b, 8 + 16, 48);
       },
       [&](w32::HANDLE h) { return nvme_identify_controller(h, out); },
       "Get Identify Controller Data - ProtocolData Offset/Length not valid."},
      {"namespace offset above 40",
       [](uint8_t* b, uint32_t) {
         // 8 + 44 + 4096 = 4148, four bytes past the end.
         put(b, 8 + 16, 44);
         put(b, 8 + 20, 4096);
       },
       [&](w32::HANDLE h) { return nvme_identify_namespace(h, 1, out); },
       "Get Identify Namespace Data - ProtocolData Offset/Length not valid."},
      {"namespace short length",
       [](uint8_t* b, uint32_t) {
         // One byte less than a full namespace structure, at an offset that is valid.
         put(b, 8 + 16, 40);
         put(b, 8 + 20, 4095);
       },
       [&](w32::HANDLE h) { return nvme_identify_namespace(h, 1, out); },
       "Get Identify Namespace Data - ProtocolData Offset/Length not valid."},
      {"smart offset past the buffer", [](uint8_t* b, uint32_t) { put(b, 8 + 16, 1000); },
       [&](w32::HANDLE h) { return nvme_get_smart_log(h, out); },
       "Get SMART Data - ProtocolData Offset/Length not valid."},
      {"smart bad size", [](uint8_t* b, uint32_t) { put(b, 4, 40); },
       [&](w32::HANDLE h) { return nvme_get_smart_log(h, out); },
       "Get SMART Data - data descriptor header not valid."},
      {"set bad header", [](uint8_t* b, uint32_t) { put(b, 0, 0); },
       [&](w32::HANDLE h) { return nvme_set_feature(h, 6, 1); },
       "nvme_set_featulre: Data descriptor header not valid."},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case, so a message logged by an earlier one cannot satisfy this
    // check.
    testing::LogCapture log;
    EXPECT_EQ(with(c.script, c.run), -22) << c.name;
    EXPECT_TRUE(log.has(c.log)) << c.name << ": " << log.text();
  }
  // The counter-check: the unspoiled reply passes, and out[0] shows that the data was copied from
  // byte 48.
  EXPECT_EQ(with(identify_ok, [&](w32::HANDLE h) { return nvme_identify_controller(h, out); }), 0);
  EXPECT_EQ(out[0], 1);
}

}  // namespace
}  // namespace zolva
