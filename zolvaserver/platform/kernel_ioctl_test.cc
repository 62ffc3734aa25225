// The service's driver requests, checked byte by byte as the simulated driver journals them.
#include "zolvaserver/platform/kernel_ioctl.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "simhost/machine/devices.h"
#include "simhost/machine/journal.h"
#include "simhost/machine/machine.h"
#include "simhost/machine/temp_machine.h"
#include "w32/files.h"
#include "zolvaserver/platform/testing/log_capture_test_util.h"

namespace zolva {
namespace {

using nlohmann::json;

// Describes a machine with two NVMe controllers of 256 MiB each. Driver settings reach the
// simulation only when kdriver is not empty, so options() alone leaves `from` at its default.
simhost::InitOptions options(json kdriver = json::object()) {
  simhost::InitOptions o;
  o.nvme_count = 2;
  o.nvme_size = 256ull << 20;
  o.nvme_given = true;
  if (!kdriver.empty()) o.from = json{{"kdriver", kdriver}};
  return o;
}

// Opens the driver's control device by name, without the interface lookup that
// OpenKernelInterface() does. The returned object takes over the OS handle, so tests never close
// it themselves.
KernelHandle open_control() {
  w32::HANDLE h = w32::CreateFileA("\\\\.\\ZolvaCtl", w32::GENERIC_READ | w32::GENERIC_WRITE,
                                   w32::FILE_SHARE_READ | w32::FILE_SHARE_WRITE, nullptr,
                                   w32::OPEN_EXISTING, w32::FILE_FLAG_OVERLAPPED, nullptr);
  // EXPECT rather than ASSERT, because gtest's fatal assertions need a function that returns void.
  // A failed open is therefore reported here, but the invalid handle is still wrapped and
  // returned.
  EXPECT_NE(h, w32::INVALID_HANDLE_VALUE);
  return std::make_shared<ZolvaWinHandle>(h);
}

// Reads the whole journal again on each call and keeps only the driver requests, in journal order.
// Counts and last entries are therefore current at the moment of the call.
std::vector<json> ioctl_lines() {
  std::vector<json> out;
  for (auto& l : simhost::Machine::current()->journal().read_all())
    if (l["call"] == "kdriver.ioctl") out.push_back(l);
  return out;
}

// A null value stands for "no request yet". Indexing it yields null again, so a comparison against
// expected bytes fails as an ordinary expectation.
json last_ioctl() {
  auto v = ioctl_lines();
  return v.empty() ? json() : v.back();
}

// Hex of the value's bytes as they lie in memory, which is little-endian order on the x86 and ARM
// hosts Windows runs on: le32(16) is "10000000".
std::string le32(uint32_t v) {
  return simhost::to_hex(&v, 4);
}
std::string le64(uint64_t v) {
  return simhost::to_hex(&v, 8);
}
// Counts bytes, not characters: zeros(8) is 16 digits.
std::string zeros(size_t n) {
  return std::string(2 * n, '0');
}
// Text followed by zero bytes up to the field's width. The text must not be longer than width,
// because the unsigned subtraction would wrap. An 18-byte NQN in a field of 223 bytes is followed
// by 205 zero bytes.
std::string text_field(const std::string& s, size_t width) {
  return simhost::to_hex(s.data(), s.size()) + zeros(width - s.size());
}

// A machine whose controller 0 is bound to the product, plus an open control handle. The member
// order matters: machine is built first and destroyed last, so h is released while the simulated
// machine still exists.
struct Fixture : ::testing::Test {
  Fixture() : machine(options()) {
    // Binding comes before listing, so that ctrl is read from the machine after the change.
    simhost::set_nvme_binding(*simhost::Machine::current(), 0, simhost::NvmeBinding::kProduct);
    ctrl = simhost::list_nvme_controllers(*simhost::Machine::current()).at(0);
    h = open_control();
  }
  simhost::TempMachine machine;
  simhost::NvmeControllerNode ctrl;
  KernelHandle h;
};

// The table is a sequence, not a set of independent cases: disk group 1 is created, reset, given a
// virtual disk, and then both are destroyed. The second destroy of the group expects -5 only
// because the first one succeeded, so rows cannot be reordered freely.
TEST_F(Fixture, EveryDirectAndServiceRequestHasItsExactBytes) {
  const uint32_t inst = ctrl.instance;
  const std::string nqn = "nqn.2024-01.test:x";
  VdCreatePayload vd{};
  vd.offset_blocks = 0;
  vd.length_blocks = 1024;
  vd.dg_id = 1;
  vd.vd_id = 2;
  // Copies the 11 characters without a terminator; the zero after them comes from the
  // value-initialised payload.
  std::memcpy(vd.nqn, "nqn.test:vd", 11);
  std::memset(vd.model, ' ', 68);
  vd.mdts = 5;
  struct Case {
    const char* what;
    std::function<ErrnoResult()> call;
    const char* code;
    std::string in;
    int result;
  } cases[] = {
      {"dealloc", [&] { return ioctl_pci_nvme_dealloc(h, inst); }, "0x42414", le32(inst), 0},
      {"nvme reset", [&] { return ioctl_pci_nvme_reset(h, 2, inst); }, "0x42418",
       le32(2) + le32(inst), 0},
      {"dblfw setup", [&] { return ioctl_dblfw_setup(h, inst, 16, 3); }, "0x42458",
       le32(inst) + le32(16) + le32(3), 0},
      {"dblfw clear", [&] { return ioctl_dblfw_clear(h, inst); }, "0x4245C", le32(inst), 0},
      {"disable", [&] { return ioctl_pci_nvme_ctrler_disable(h, inst); }, "0x42480", le32(inst), 0},
      {"forcekmem", [&] { return ioctl_forcekmem_set(h, nqn); }, "0x42464", text_field(nqn, 223),
       0},
      {"pd dgid", [&] { return ioctl_pd_dgid_set(h, nqn, 2); }, "0x4247C",
       text_field(nqn, 224) + le32(2), 0},
      {"dg create",
       [&] {
         // Service requests share one outer code, 0x4D038. Their bytes are the inner code, the
         // payload length, the payload and 8 zero bytes. Here the payload is 8 + 4 + 4 = 16 bytes,
         // so the request is 4 + 4 + 16 + 8 = 32 bytes.
         return ioctl_dg_create(h, DgCreatePayload{65536, 1, 0});
       },
       "0x4D038", le32(0x42430) + le32(16) + le64(65536) + le32(1) + le32(0) + zeros(8), 0},
      {"dg reset", [&] { return ioctl_dg_reset(h, 1); }, "0x4D038",
       le32(0x42454) + le32(4) + le32(1) + zeros(8), 0},
      {"vd create", [&] { return ioctl_vd_create(h, vd); }, "0x4D038",
       le32(0x42438) + le32(392) + simhost::to_hex(&vd, 392) + zeros(8), 0},
      {"vd resume",
       [&] {
         // The id joins the group in the upper 16 bits and the disk in the lower ones: group 1,
         // disk 2 gives 0x10002, or 65538.
         return ioctl_vd_resume(h, VdResumePayload{1u << 16 | 2, 1});
       },
       "0x4D038", le32(0x42444) + le32(8) + le32(1u << 16 | 2) + le32(1) + zeros(8), 0},
      {"vd destroy", [&] { return ioctl_vd_destroy(h, 1u << 16 | 2); }, "0x4D038",
       le32(0x4243C) + le32(4) + le32(1u << 16 | 2) + zeros(8), 0},
      {"dg destroy", [&] { return ioctl_dg_destroy(h, 1); }, "0x4D038",
       le32(0x42434) + le32(4) + le32(1) + zeros(8), 0},
      {"dg destroy again", [&] { return ioctl_dg_destroy(h, 1); }, "0x4D038",
       le32(0x42434) + le32(4) + le32(1) + zeros(8), -5},
      {"dblfw clear unbound", [&] { return ioctl_dblfw_clear(h, 30); }, "0x4245C", le32(30), -5},
  };
  for (const auto& c : cases) {
    testing::LogCapture log;
    EXPECT_EQ(c.call(), c.result) << c.what;
    // Must be read straight after the call, since the next driver request would become the last
    // line.
    json line = last_ioctl();
    EXPECT_EQ(line["args"]["code"], c.code) << c.what;
    EXPECT_EQ(line["args"]["in"], c.in) << c.what;
    EXPECT_EQ(line["args"]["in_len"], c.in.size() / 2) << c.what;
    // A violation noted by the driver fails the test only for calls meant to succeed; the two rows
    // expecting -5 may carry one.
    EXPECT_FALSE(line.contains("violation") && c.result == 0) << c.what << ": " << line.dump();
  }
  // Sizes of the service requests as the driver saw them.
  std::vector<uint32_t> sizes;
  // Each size is 16 bytes of framing plus the payload: 392 + 16 = 408 for the virtual disk, 4 + 16
  // = 20 for a bare id. The refused second destroy is counted too, because it did reach the
  // driver.
  for (const auto& l : ioctl_lines())
    if (l["args"]["code"] == "0x4D038") sizes.push_back(l["args"]["in_len"]);
  EXPECT_EQ(sizes, (std::vector<uint32_t>{32, 20, 408, 24, 20, 20, 20}));
}

// The log names the request in decimal: 271452 is 0x4245C, the code of the doorbell clear in the
// table above. The caller sees -5, while Windows error 55 appears only in the log.
TEST_F(Fixture, FailuresAreLoggedWithTheWindowsError) {
  testing::LogCapture log;
  EXPECT_EQ(ioctl_dblfw_clear(h, 30), -5);
  EXPECT_TRUE(log.has("[error] [271452]DeviceIoControl failed, error55")) << log.text();
  EXPECT_TRUE(log.has("[error] IOCTL_DBLFW_CLEAR with error 55")) << log.text();
  EXPECT_EQ(ioctl_free_id(h, 29), -5);
  EXPECT_TRUE(log.has("[error] Failed to free ID"));
  // These two take no handle, and they fail with numbers of their own rather than the -5 of a
  // refused request.
  EXPECT_EQ(remove_stripe_cache_os("dg0vd0"), -130);
  EXPECT_EQ(bar1_pin_os(), -1);
}

// Follows data in the other direction, from the driver's reply into the caller's variables and
// buffers.
TEST_F(Fixture, RepliesReachTheCaller) {
  std::string version;
  ASSERT_EQ(ioctl_get_version(h, version), 0);
  EXPECT_EQ(version, "1.3.0.0");
  EXPECT_EQ(ioctl_get_cpu_nr(h), 16);
  const int id = ioctl_alloc_id(h).value();
  EXPECT_GE(id, 0);
  // An id handed out must not collide with the instance of the controller that is already bound.
  EXPECT_NE(static_cast<uint32_t>(id), ctrl.instance);
  EXPECT_EQ(ioctl_free_id(h, static_cast<uint32_t>(id)), 0);

  NvmeQueryInfo info{};
  const std::string nqn = last_ioctl().is_null() ? "" : "";
  (void)nqn;
  std::vector<uint8_t> pool(kDmaPoolInfoSize);
  ASSERT_EQ(ioctl_get_dma_pool(h, pool.data()), 0);
  uint32_t nodes;
  // The node count is the first four bytes of the reply. It is copied out because the pool is a
  // plain byte array with no type to read it through.
  std::memcpy(&nodes, pool.data(), 4);
  EXPECT_EQ(nodes, 2u);
  // The size constant is in bytes and the entries are 8 bytes wide, hence the division.
  std::vector<uint64_t> table(kPreallocMemTableSize / 8);
  ASSERT_EQ(ioctl_get_prealloc_mem(h, table.data()), 0);
  const uint64_t mapped = ioctl_host_mem_map(h, table[0], 4096);
  ASSERT_NE(mapped, 0u);
  json map = last_ioctl();
  // Map and unmap send the same three 8-byte fields: address, mapped address, length. The middle
  // one is zero when mapping, as it is not known yet, and carries the returned address when
  // unmapping.
  EXPECT_EQ(map["args"]["in"], le64(table[0]) + le64(0) + le64(4096));
  ioctl_host_mem_unmap(h, table[0], mapped, 4096);
  EXPECT_EQ(last_ioctl()["args"]["in"], le64(table[0]) + le64(mapped) + le64(4096));
  EXPECT_FALSE(last_ioctl().contains("violation"));
  // An address that was not taken from the table is refused, and the refusal shows as 0 rather
  // than as a negative number.
  EXPECT_EQ(ioctl_host_mem_map(h, 0x1000, 4096), 0u);
  (void)info;
}

// The NQN is the only key the caller fills in; capacity, instance and namespace come back in the
// same structure.
TEST_F(Fixture, QueryInfoOfABoundController) {
  NvmeQueryInfo info{};
  const auto& k = ctrl.config;
  // Trailing spaces are padding in the controller's configuration and are cut off, because the
  // request expects zeros after the name.
  std::string nqn = k.subnqn;
  while (!nqn.empty() && nqn.back() == ' ') nqn.pop_back();
  ASSERT_FALSE(nqn.empty()) << "fixture controllers carry a subsystem NQN";
  std::memcpy(info.nqn, nqn.data(), nqn.size());
  ASSERT_EQ(ioctl_pci_nvme_query_info(h, &info), 0);
  // The capacity leaves out 64 MiB of the 256 MiB drive: 192 MiB / 512 = 393216 sectors.
  EXPECT_EQ(info.capacity_sectors, ((256ull << 20) - (64ull << 20)) / 512);
  EXPECT_EQ(info.instance, ctrl.instance);
  EXPECT_EQ(info.nsid, 1u);
  // The request is 76 + 223 + 85 = 384 bytes, and everything but the NQN goes out as zeros.
  EXPECT_EQ(last_ioctl()["args"]["in"], zeros(76) + text_field(nqn, 223) + zeros(85));
}

// Builds its own machine, since Fixture passes no driver settings. The query delay is what turns
// the query that succeeds in the test above into -12.
TEST(KernelIoctlStart, ZeroCapacityDuringStartIsOutOfMemory) {
  simhost::TempMachine m(options(json{{"query_delay_ms", 60000}}));
  simhost::set_nvme_binding(*simhost::Machine::current(), 0, simhost::NvmeBinding::kProduct);
  auto c = simhost::list_nvme_controllers(*simhost::Machine::current()).at(0);
  auto h = open_control();
  NvmeQueryInfo info{};
  std::string nqn = c.config.subnqn;
  while (!nqn.empty() && nqn.back() == ' ') nqn.pop_back();
  std::memcpy(info.nqn, nqn.data(), nqn.size());
  EXPECT_EQ(ioctl_pci_nvme_query_info(h, &info), -12);
}

TEST_F(Fixture, InternalIoSendsHeaderAndDataAsTheTypeSays) {
  std::vector<uint8_t> data(4096);
  // A varying pattern, so that shifted or zeroed data would not compare equal after the round
  // trip.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i ^ 0x5a);
  InternalIoRequest req{};
  req.pd_id = 3;
  req.instance = ctrl.instance;
  req.type = kInternalIoWrite;
  req.buffer = reinterpret_cast<uintptr_t>(data.data());
  req.offset = (256ull << 20) - 4096;  // the metadata area behind the capacity
  req.length = 4096;
  ASSERT_EQ(ioctl_pci_internal_io(h, req), 0);
  json w = last_ioctl();
  EXPECT_EQ(w["args"]["in_len"], 40 + 4096);
  // Skips the 40-byte header, which is 80 hex digits; the written data follows it directly in the
  // input buffer.
  EXPECT_EQ(w["args"]["in"].get<std::string>().substr(80),
            simhost::to_hex(data.data(), data.size()));
  EXPECT_EQ(w["args"]["out_len"], 0);
  std::vector<uint8_t> back(4096);
  req.type = kInternalIoRead;
  req.buffer = reinterpret_cast<uintptr_t>(back.data());
  ASSERT_EQ(ioctl_pci_internal_io(h, req), 0);
  // For a read only the header goes in, and the data comes back through the output buffer, whose
  // length is the request's.
  EXPECT_EQ(last_ioctl()["args"]["in_len"], 40);
  EXPECT_EQ(last_ioctl()["args"]["out_len"], 4096);
  EXPECT_EQ(back, data);
  req.type = kInternalIoNoData;
  ASSERT_EQ(ioctl_pci_internal_io(h, req), 0);
  EXPECT_EQ(last_ioctl()["args"]["in_len"], 40);
  EXPECT_EQ(last_ioctl()["args"]["out_len"], 0);
  // Header layout: four 4-byte fields (the last one zero) and three 8-byte fields, 16 + 24 = 40
  // bytes. The buffer address and length are still sent for a request that moves no data.
  EXPECT_EQ(last_ioctl()["args"]["in"], le32(3) + le32(ctrl.instance) + le32(2) + le32(0) +
                                            le64(req.buffer) + le64(req.offset) + le64(4096));
}

// With requests left pending, the result and the error both arrive through GetOverlappedResult.
// The log line differs from the immediate failure for that reason, while the caller still gets -5.
TEST(KernelIoctlPending, PendingRequestsAreWaitedFor) {
  simhost::TempMachine m(options(json{{"pending", true}, {"cpu_count", 7}}));
  auto h = open_control();
  testing::LogCapture log;
  EXPECT_EQ(ioctl_get_cpu_nr(h), 7);
  EXPECT_EQ(ioctl_dblfw_clear(h, 30), -5);
  EXPECT_TRUE(log.has("[error] [271452] GetOverlappedResult failed, error55")) << log.text();
}

TEST(KernelInterface, PresentDriverIsFoundByItsInterfaceClass) {
  // A CPU count unlike the 16 seen with default settings shows that the answer comes from this
  // machine's driver.
  simhost::TempMachine m(options(json{{"cpu_count", 5}}));
  auto h = OpenKernelInterface();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(ioctl_get_cpu_nr(h), 5);
}

TEST(KernelInterface, NativeHandleIsTheOsHandleTakenOver) {
  simhost::TempMachine m(options());
  w32::HANDLE os = w32::CreateFileA("\\\\.\\ZolvaCtl", w32::GENERIC_READ | w32::GENERIC_WRITE,
                                    w32::FILE_SHARE_READ | w32::FILE_SHARE_WRITE, nullptr,
                                    w32::OPEN_EXISTING, w32::FILE_FLAG_OVERLAPPED, nullptr);
  ASSERT_NE(os, w32::INVALID_HANDLE_VALUE);
  // Ownership of os passes to the object here, so the test has no CloseHandle of its own.
  std::shared_ptr<ZolvaHandle> h = std::make_shared<ZolvaWinHandle>(os);
  EXPECT_EQ(h->native_handle(), os);
  EXPECT_EQ(ioctl_get_cpu_nr(h), ioctl_get_cpu_nr(OpenKernelInterface()));
  // Kept but never closed: an invalid handle is no handle to close.
  EXPECT_EQ(ZolvaWinHandle(w32::INVALID_HANDLE_VALUE).native_handle(), w32::INVALID_HANDLE_VALUE);
}

TEST(KernelInterface, NoInterfaceGivesEmptyHandle) {
  simhost::TempMachine m(options(json{{"present", false}}));
  testing::LogCapture log;
  EXPECT_EQ(OpenKernelInterface(), nullptr);
  EXPECT_TRUE(
      log.has("[error] The zolva kernel driver is not installed: no device interface of "
              "its class"))
      << log.text();
  // No open may have been attempted: a missing interface is reported differently from one that
  // cannot be opened.
  EXPECT_FALSE(log.has("Failed to CreateFile")) << log.text();
}

}  // namespace
}  // namespace zolva

namespace zolva {
namespace {

TEST(KernelIoctlBlk, BlockDeviceOfADiskAndOfAPathThatIsNone) {
  simhost::InitOptions o = options();
  o.scsi_count = 1;
  o.scsi_size = 64ull << 20;
  o.scsi_given = true;
  simhost::TempMachine m(o);
  auto h = open_control();
  auto disk = simhost::find_disk_by_id(*simhost::Machine::current(), "scsi:scsi0");
  ASSERT_TRUE(disk.has_value());
  BlkCreateRequest req{};
  req.queue_count = 65;
  // The terminator again comes from the zeroed request.
  std::memcpy(req.path, disk->interface_path.data(), disk->interface_path.size());
  ASSERT_EQ(ioctl_blk_create(h, &req), 0);
  json line = last_ioctl();
  EXPECT_EQ(line["args"]["code"], "0x42424");
  const std::string in = line["args"]["in"];
  // The first 8 bytes are two numbers, the second being the queue count. The path starts at hex
  // digit 16.
  EXPECT_EQ(in.substr(0, 16), le32(0) + le32(65));
  EXPECT_EQ(in.substr(16, 2), "00") << "path emptied before sending";
  // Only the first path byte is cleared, so the rest of the text still follows it in the request.
  EXPECT_EQ(in.substr(18, 2 * (disk->interface_path.size() - 1)),
            simhost::to_hex(disk->interface_path.data() + 1, disk->interface_path.size() - 1));
  // rfind with position 0 matches only at the start, which makes this a prefix test.
  EXPECT_EQ(line["result"]["pdo_name"].get<std::string>().rfind("\\Device\\", 0), 0u);
  EXPECT_EQ(req.instance, line["result"]["instance"].get<uint32_t>());
  EXPECT_EQ(ioctl_blk_reset(h, 0, req.instance), 0);
  EXPECT_EQ(ioctl_blk_destroy(h, req.instance), 0);

  // Counted beforehand to prove that a path without a PDO name fails before any request is sent.
  const size_t before = ioctl_lines().size();
  BlkCreateRequest none{};
  std::strcpy(none.path, "\\\\?\\scsi#disk&ven_none#1#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}");
  testing::LogCapture log;
  EXPECT_LT(ioctl_blk_create(h, &none), 0);
  EXPECT_TRUE(log.has("[error] Failed to get PDO name of \\\\?\\scsi#disk&ven_none")) << log.text();
  EXPECT_EQ(ioctl_lines().size(), before) << "nothing sent";
}

// An empty answer means the NQN can be used. The limit of 222 leaves one byte for the terminator
// in the 223-byte field. The last case holds U+FFFD in UTF-8: it is refused at offset 32, which is
// 29 bytes of base plus "SIM", while other non-ASCII text passes.
TEST(NqnUnfitForQuery, TextsTheDriverCannotBeAskedBy) {
  const std::string base = "nqn.2024-01.org.simhost:nvme:";
  struct Case {
    const char* name;
    std::string nqn;
    std::string why;
  } cases[] = {
      {"plain", base + "SIMNVME000000", ""},
      {"222 bytes, the most the request holds", std::string(222, 'n'), ""},
      {"223 bytes", std::string(223, 'n'), "NQN is 223 bytes long (the driver takes at most 222)"},
      {"text beyond ASCII", base + "gr\xc3\xbc\xc3\x9f", ""},
      {"a byte that was no text", base + "SIM\xef\xbf\xbd",
       "NQN has a byte that is no text at offset 32"},
  };
  for (const Case& c : cases) EXPECT_EQ(nqn_unfit_for_query(c.nqn), c.why) << c.name;
}

}  // namespace
}  // namespace zolva
