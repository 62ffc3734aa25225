// The simulated driver seen through the w32 calls, with requests built byte by byte here.
#include "simhost/kdriver/driver.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <vector>

#include "simhost/kdriver/config.h"
#include "simhost/kdriver/wire.h"
#include "simhost/machine/devices.h"
#include "simhost/machine/faults.h"
#include "simhost/machine/init.h"
#include "simhost/machine/notify_bus.h"
#include "simhost/machine/temp_machine.h"
#include "simhost/w32/driver_install_hooks.h"
#include "w32/device_io.h"
#include "w32/files.h"
#include "w32/notify.h"

namespace simhost::kdriver {
namespace {

using nlohmann::json;
// 256 MiB. With the 64 MiB metadata reserve taken off, 192 MiB or 393216 sectors of 512 bytes
// remain as capacity.
constexpr uint64_t kNsSize = 256ull << 20;

// A machine with two NVMe controllers of kNsSize. An empty kdriver object leaves o.from unset, so
// the driver then runs on its defaults.
InitOptions options(json kdriver = json::object()) {
  InitOptions o;
  o.nvme_count = 2;
  o.nvme_size = kNsSize;
  o.nvme_given = true;
  if (!kdriver.empty()) o.from = json{{"kdriver", kdriver}};
  return o;
}

// The overlapped flag decides whether a request may be left pending, which the pending test
// compares both ways.
w32::HANDLE open_driver(bool overlapped = true) {
  return w32::CreateFileA("\\\\.\\ZolvaCtl", w32::GENERIC_READ | w32::GENERIC_WRITE,
                          w32::FILE_SHARE_READ | w32::FILE_SHARE_WRITE, nullptr, w32::OPEN_EXISTING,
                          overlapped ? w32::FILE_FLAG_OVERLAPPED : 0, nullptr);
}

// Searches from the end for the newest request line. Lines of other calls are passed over, and a
// null json comes back when there is none.
json last_ioctl() {
  auto lines = Machine::current()->journal().read_all();
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    if ((*it)["call"] == "kdriver.ioctl") return *it;
  return json();
}

// Sends one request; returns the Windows error (0 on success).
uint32_t ioctl(w32::HANDLE h, uint32_t code, std::vector<uint8_t> in, void* out, uint32_t out_len,
               uint32_t* returned = nullptr) {
  // The event is auto-reset and starts unsignalled. A new one per request keeps one completion
  // from satisfying a later wait.
  w32::OVERLAPPED ov{};
  ov.hEvent = w32::CreateEventW(nullptr, w32::FALSE, w32::FALSE, nullptr);
  w32::DWORD n = 0;
  uint32_t error = 0;
  // The input vector is the function's own copy, so a caller may pass the same buffer as input and
  // output. It then finds the reply in place of its request.
  if (!w32::DeviceIoControl(h, code, in.empty() ? nullptr : in.data(),
                            static_cast<uint32_t>(in.size()), out, out_len, &n, &ov)) {
    error = w32::GetLastError();
    // A pending request is waited for, so callers get the final error whether or not the driver
    // completes at once.
    if (error == w32::ERROR_IO_PENDING)
      error = w32::GetOverlappedResult(h, &ov, &n, w32::TRUE) ? 0 : w32::GetLastError();
  }
  w32::CloseHandle(ov.hEvent);
  if (returned) *returned = n;
  return error;
}

// Builds the NQN of controller 0 from its configuration, the form by which kQueryInfo looks a
// controller up.
std::string bound_nqn() {
  auto c = list_nvme_controllers(*Machine::current()).at(0);
  return controller_nqn(c.config.subnqn, c.config.version, c.config.vendor_id,
                        c.config.subsystem_vendor_id, c.config.serial, c.config.model);
}

// The name goes at offset 76 of a zeroed 384-byte record, so the bytes behind it terminate it. It
// must be shorter than the 308 bytes left there.
std::vector<uint8_t> query(const std::string& nqn) {
  std::vector<uint8_t> q(384, 0);
  std::memcpy(q.data() + 76, nqn.data(), nqn.size());
  return q;
}

// A service request: {code, payload length, payload} in a buffer 8 bytes longer.
std::vector<uint8_t> irp(uint32_t code, const std::vector<uint8_t>& payload) {
  // 8 bytes of header, the payload and 8 spare bytes: payloads of 16, 392 and 4 bytes give the
  // buffers of 32, 408 and 20 that the tests pass as output length.
  std::vector<uint8_t> b(16 + payload.size(), 0);
  wire::put32(b.data(), 0, code);
  wire::put32(b.data(), 4, static_cast<uint32_t>(payload.size()));
  std::memcpy(b.data() + 8, payload.data(), payload.size());
  return b;
}

// Drive group `dg` of 65536 blocks with VD 0 of 4096 blocks: the disk vd:dg<dg>-vd0.
uint32_t make_dg_and_vd(w32::HANDLE h, uint32_t dg_id) {
  // The block count is a 64-bit value at 0 and the group id a 32-bit value at 8. The first failing
  // request's error is returned, so the drive is not attempted without its group.
  std::vector<uint8_t> dg(16, 0);
  wire::put64(dg.data(), 0, 65536);
  wire::put32(dg.data(), 8, dg_id);
  auto b = irp(wire::kDgCreate, dg);
  if (uint32_t e = ioctl(h, wire::kServiceIrp, b, b.data(), 32)) return e;
  std::vector<uint8_t> vd(392, 0);
  // The drive's block count is at 8, its group at 16 and its NQN at 68. The drive number at 20
  // stays 0, which gives the vd0 in the disk id.
  wire::put64(vd.data(), 8, 4096);
  wire::put32(vd.data(), 16, dg_id);
  std::memcpy(vd.data() + 68, "nqn.test:vd", 11);
  std::memset(vd.data() + 291, ' ', 68);
  vd[383] = 7;
  b = irp(wire::kVdCreate, vd);
  return ioctl(h, wire::kServiceIrp, b, b.data(), 408);
}

// ~0u stands for failure. It cannot be a real id, since ids are below kMaxControllers.
uint32_t alloc_id(w32::HANDLE h) {
  uint8_t out[4] = {};
  return ioctl(h, wire::kAllocId, {}, out, 4) == 0 ? wire::u32(out, 0) : ~0u;
}

// Counts the entries of all owners, so ids held by another process show up here too.
size_t recorded_ids() {
  json s = Machine::current()->state().read();
  return s.contains("kdriver_ids") ? s["kdriver_ids"].size() : 0;
}

// A process that opens the driver, takes an id and makes DG 1 with its VD, says so on the
// pipe and waits to be killed.
pid_t start_owner_process() {
  // The pipe makes the parent wait until the child's objects exist, without a sleep.
  int p[2];
  if (::pipe(p) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    // The child opens the driver after the fork, so the objects carry its process's mark and not
    // the parent's.
    w32::HANDLE h = open_driver();
    // The id is requested before the drive is made. A failure in either step sends 0, and the
    // parent then gives up.
    const char ok =
        h != w32::INVALID_HANDLE_VALUE && alloc_id(h) != ~0u && make_dg_and_vd(h, 1) == 0;
    (void)!::write(p[1], &ok, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(p[1]);
  char ok = 0;
  // The parent has closed its write end by now, so a child that dies without writing ends the read
  // with 0 bytes instead of blocking it. That counts as not ready.
  const bool ready = ::read(p[0], &ok, 1) == 1 && ok;
  ::close(p[0]);
  if (!ready && pid > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // The child has been killed and waited for, so a failed start leaves no process behind.
    return -1;
  }
  return pid;
}

// The driver's ids and virtual-drive disks belong to the process whose handle made them:
// another process sees them and cannot take them while it lives; once it is killed, the next
// open of the driver drops them and the same drive can be made again; the last close and a
// reboot drop them too.
TEST(KernelDriver, ObjectsGoWithTheProcessThatMadeThem) {
  TempMachine m(options());
  // This process has not opened the driver yet. The child is the first owner and so gets id 0.
  const pid_t owner = start_owner_process();
  ASSERT_GT(owner, 0);
  EXPECT_TRUE(find_disk_by_id(*Machine::current(), "vd:dg1-vd0").has_value());
  EXPECT_EQ(recorded_ids(), 1u);
  // While the owner lives, its objects stay: its id is not given out again.
  w32::HANDLE h = open_driver();
  ASSERT_NE(h, w32::INVALID_HANDLE_VALUE);
  // Id 0 is recorded under a living owner, so the next free one is 1.
  EXPECT_EQ(alloc_id(h), 1u);
  EXPECT_TRUE(find_disk_by_id(*Machine::current(), "vd:dg1-vd0").has_value());
  w32::CloseHandle(h);
  // Closing this process's last handle released id 1 and left the child's id 0.
  EXPECT_EQ(recorded_ids(), 1u);

  ::kill(owner, SIGKILL);
  ::waitpid(owner, nullptr, 0);
  EXPECT_TRUE(find_disk_by_id(*Machine::current(), "vd:dg1-vd0").has_value());  // until an open
  // With the owner dead, opening the driver is what triggers the reaping.
  h = open_driver();
  EXPECT_FALSE(find_disk_by_id(*Machine::current(), "vd:dg1-vd0").has_value());
  EXPECT_EQ(recorded_ids(), 0u);
  // The reaped id 0 is the lowest free one again.
  EXPECT_EQ(alloc_id(h), 0u);
  ASSERT_EQ(make_dg_and_vd(h, 1), 0u);  // not "exists"
  EXPECT_TRUE(find_disk_by_id(*Machine::current(), "vd:dg1-vd0").has_value());

  // The last close takes them.
  w32::CloseHandle(h);
  EXPECT_FALSE(find_disk_by_id(*Machine::current(), "vd:dg1-vd0").has_value());
  EXPECT_EQ(recorded_ids(), 0u);

  // A reboot takes those of a living process as well.
  h = open_driver();
  ASSERT_EQ(make_dg_and_vd(h, 2), 0u);
  EXPECT_NE(alloc_id(h), ~0u);
  // The handle is still open and its process alive, so it is the reboot itself that has to clear
  // the objects.
  reboot_machine(m.root());
  EXPECT_FALSE(find_disk_by_id(*Machine::current(), "vd:dg2-vd0").has_value());
  EXPECT_EQ(recorded_ids(), 0u);
  // The close after the reboot finds its disk and id already gone.
  w32::CloseHandle(h);
}

// A host-memory map that nobody unmapped must appear in the journal record of the last close, with
// its length, and be marked as a violation.
TEST(KernelDriver, MapLeftOpenAtLastCloseIsReportedAsLeak) {
  TempMachine m(options());
  w32::HANDLE h = open_driver();
  ASSERT_NE(h, w32::INVALID_HANDLE_VALUE);
  w32::HANDLE h2 = open_driver();  // a second handle keeps the driver's objects
  // The table holds 5480 addresses of 8 bytes. The first is used as a physical address known to
  // lie in the arena.
  std::vector<uint8_t> table(43840);
  ASSERT_EQ(ioctl(h, wire::kGetPreallocMem, {}, table.data(), 43840), 0u);
  const uint64_t ipc = wire::u64(table.data(), 0);
  std::vector<uint8_t> req(24, 0);
  wire::put64(req.data(), 0, ipc);
  wire::put64(req.data(), 16, 4096);
  uint8_t reply[24];
  ASSERT_EQ(ioctl(h, wire::kHostMemMap, req, reply, 24), 0u);
  // The reply's mapped address is a plain pointer in this process, so the test can write through
  // it.
  auto* page = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(wire::u64(reply, 8)));
  ASSERT_NE(page, nullptr);
  page[4095] = 7;  // the mapping is real memory
  // A second map that is then unmapped leaves nothing behind.
  wire::put64(req.data(), 16, 8192);
  // Same physical address as the open map but another length: both exist side by side, and the
  // unmap below must pick the 8192-byte one.
  ASSERT_EQ(ioctl(h, wire::kHostMemMap, req, reply, 24), 0u);
  // The map reply already has the three fields an unmap needs, in the same places, so it is sent
  // back unchanged.
  std::vector<uint8_t> un(reply, reply + 24);
  EXPECT_EQ(ioctl(h, wire::kHostMemUnmap, un, nullptr, 0), 0u);
  EXPECT_EQ(ioctl(h, wire::kHostMemUnmap, un, nullptr, 0), 87u);  // not mapped any more
  // Outside the arena: refused.
  wire::put64(req.data(), 0, 0x1000);
  EXPECT_EQ(ioctl(h, wire::kHostMemMap, req, reply, 24), 87u);
  EXPECT_TRUE(last_ioctl().contains("violation"));

  w32::CloseHandle(h);
  // With h2 still open the close of h must not be journalled as the driver's close.
  for (const auto& l : Machine::current()->journal().read_all())
    EXPECT_NE(l["call"], "kdriver.close") << "closed while a handle is open";
  w32::CloseHandle(h2);
  json close;
  for (const auto& l : Machine::current()->journal().read_all())
    if (l["call"] == "kdriver.close") close = l;
  ASSERT_TRUE(close.is_object());
  ASSERT_TRUE(close.contains("violation"));
  // The 4096-byte map is what remains. The 8192-byte one was unmapped, and the refused request at
  // 0x1000 recorded nothing.
  ASSERT_EQ(close["result"]["leaked_maps"].size(), 1u);
  EXPECT_EQ(close["result"]["leaked_maps"][0]["length"], 4096);
}

// The journal's raw lines of kdriver.ioctl from line `from` on.
std::vector<std::string> raw_ioctl_lines(size_t from) {
  // Reads the file directly, because parsed lines would no longer show spacing or member order.
  std::ifstream in(Machine::current()->journal().path());
  std::vector<std::string> out;
  std::string line;
  // The index counts lines of other calls too, so from is a position in the whole journal, as
  // read_all().size() gives it.
  for (size_t i = 0; std::getline(in, line); ++i)
    if (i >= from && line.find("\"call\":\"kdriver.ioctl\"") != std::string::npos)
      out.push_back(line);
  return out;
}

// "2026-01-02T03:04:05.123456Z": digits where the form has 9.
bool time_form(const std::string& t) {
  // Characters other than 9 in the form must appear as they are. Value ranges are not checked, so
  // a month of 99 would pass.
  const std::string form = "9999-99-99T99:99:99.999999Z";
  if (t.size() != form.size()) return false;
  for (size_t i = 0; i < t.size(); ++i)
    if (form[i] == '9' ? !std::isdigit(static_cast<unsigned char>(t[i])) : t[i] != form[i])
      return false;
  return true;
}

// A request's line is, byte for byte, the compact dump of its object (members in key order),
// for a map, an unmap, their refusals, a fault's failure and a request of another kind.
TEST(KernelDriver, IoctlLinesAreTheDumpOfTheirObject) {
  TempMachine m(options());
  w32::HANDLE h = open_driver();
  std::vector<uint8_t> table(43840);
  ASSERT_EQ(ioctl(h, wire::kGetPreallocMem, {}, table.data(), 43840), 0u);
  const uint64_t ipc = wire::u64(table.data(), 0);
  // Taken after the table request, so that its line is not among those compared.
  const size_t from = Machine::current()->journal().read_all().size();
  std::vector<uint8_t> req(24, 0);
  wire::put64(req.data(), 0, ipc);
  wire::put64(req.data(), 16, 8192);
  uint8_t reply[24];
  ASSERT_EQ(ioctl(h, wire::kHostMemMap, req, reply, 24), 0u);
  std::vector<uint8_t> un(reply, reply + 24);
  // The first unmap succeeds and the identical second one is refused with 87, which gives an
  // accepted and a refused line with the same arguments.
  ASSERT_EQ(ioctl(h, wire::kHostMemUnmap, un, nullptr, 0), 0u);
  ASSERT_EQ(ioctl(h, wire::kHostMemUnmap, un, nullptr, 0), 87u);
  std::vector<uint8_t> outside = req;
  wire::put64(outside.data(), 0, 0x1000);
  ASSERT_EQ(ioctl(h, wire::kHostMemMap, outside, reply, 24), 87u);
  // The fault point carries the code of the map request, so the map that follows fails with 1117
  // while the version request after it goes through.
  add_fault(Machine::current()->state(),
            Fault::from_json({{"point", "ioctl.0x42404"}, {"error", 1117}}, "f"));
  ASSERT_EQ(ioctl(h, wire::kHostMemMap, req, reply, 24), 1117u);
  uint8_t version[64];
  ASSERT_EQ(ioctl(h, wire::kGetVersion, {}, version, 64), 0u);
  w32::CloseHandle(h);

  // Request bytes are expected as hex text in the journal, produced by the same to_hex helper
  // here.
  auto hex = [](const std::vector<uint8_t>& b) { return to_hex(b.data(), b.size()); };
  const std::string phys = fmt::format("0x{:x}", ipc);
  auto map_args = [&](const std::vector<uint8_t>& in) {
    return json{{"code", "0x42404"},
                {"in", hex(in)},
                {"in_len", 24},
                {"name", "IOCTL_HOST_MEM_MAP"},
                {"out_len", 24}};
  };
  const json unmap_args = {{"code", "0x42408"},
                           {"in", hex(un)},
                           {"in_len", 24},
                           {"name", "IOCTL_HOST_MEM_UNMAP"},
                           {"out_len", 0}};
  // The expected lines stand in the order the requests were sent. The faulted map has neither
  // physical nor length in its result, unlike the map refused for its address, which was parsed
  // before the refusal.
  struct Want {
    json args, result;
    bool violation;
  } wants[] = {
      {map_args(req),
       {{"error", 0}, {"returned", 24}, {"physical", phys}, {"length", 8192}},
       false},
      {unmap_args, {{"error", 0}, {"returned", 0}, {"physical", phys}, {"length", 8192}}, false},
      {unmap_args, {{"error", 87}, {"returned", 0}, {"physical", phys}, {"length", 8192}}, true},
      {map_args(outside),
       {{"error", 87}, {"returned", 0}, {"physical", "0x1000"}, {"length", 8192}},
       true},
      {map_args(req), {{"error", 1117}, {"returned", 0}}, false},
      {{{"code", "0x42460"},
        {"in", ""},
        {"in_len", 0},
        {"name", "IOCTL_GET_VERSION"},
        {"out_len", 64}},
       {{"error", 0}, {"returned", 64}},
       false},
  };
  const auto lines = raw_ioctl_lines(from);
  // The loop below indexes wants by line number, so a differing count must stop the test here.
  ASSERT_EQ(lines.size(), std::size(wants));
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    const json got = json::parse(lines[i]);
    // json keeps object members sorted by key and dump() without arguments adds no spaces, so
    // equality after a parse proves both the order and the compact form.
    EXPECT_EQ(lines[i], got.dump());
    EXPECT_EQ(got["args"], wants[i].args);
    EXPECT_EQ(got["result"], wants[i].result);
    // A failure caused by a fault is not a violation, since the request itself was well formed.
    EXPECT_EQ(got.contains("violation"), wants[i].violation);
    EXPECT_EQ(got["pid"], getpid());
    EXPECT_TRUE(time_form(got["time"].get<std::string>()));
  }
}

// Sends requests whose buffer sizes do not fit their code, which must give 87, and two unknown
// codes, which must give 1. Both kinds have to be journalled as violations.
TEST(KernelDriver, WrongLengthsAndUnknownCodesAreRefused) {
  TempMachine m(options());
  w32::HANDLE h = open_driver();
  uint8_t out[1024] = {};
  struct Case {
    // Several rows are one byte off, such as 63 instead of 64 for the version or 383 instead of
    // 384 for the query, so a test for a minimum or rounded size would not pass them.
    uint32_t code, in_len, out_len, error;
  } cases[] = {
      {wire::kGetVersion, 0, 63, 87},
      {wire::kGetVersion, 4, 64, 87},
      {wire::kGetCpuNr, 0, 8, 87},
      {wire::kAllocId, 0, 2, 87},
      {wire::kQueryInfo, 383, 384, 87},
      {wire::kDblfwSetup, 8, 0, 87},
      {wire::kPdDgidSet, 224, 0, 87},
      {wire::kForceKmem, 222, 0, 87},
      {wire::kHostMemMap, 24, 0, 87},
      {0x42440, 0, 0, 1},
      {0x42468, 4, 0, 1},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> in(c.in_len, 0);
    // A row without output passes a null pointer, so that a zero length does not come with a
    // buffer.
    EXPECT_EQ(ioctl(h, c.code, in, c.out_len ? out : nullptr, c.out_len), c.error)
        << std::hex << c.code << " " << c.in_len << "/" << c.out_len;
    json line = last_ioctl();
    EXPECT_EQ(line["result"]["error"], c.error);
    EXPECT_TRUE(line.contains("violation"));
  }
  // Service requests: payload length and buffer size must agree with the inner code.
  std::vector<uint8_t> irp(20, 0);
  wire::put32(irp.data(), 0, wire::kDgDestroy);
  wire::put32(irp.data(), 4, 8);
  std::vector<uint8_t> o(20);
  EXPECT_EQ(ioctl(h, wire::kServiceIrp, irp, o.data(), 20), 87u);
  w32::CloseHandle(h);
}

TEST(KernelDriver, QueryInfoReportsCapacityBelowMetadataReserve) {
  // The capacity must read 0 until the configured 150 ms have passed, and the version text must
  // come from the configuration.
  TempMachine m(options(json{{"query_delay_ms", 150}, {"version", "9.8.7.6"}}));
  // The query finds controllers bound to the product driver, so controller 0 is bound before it is
  // asked about.
  set_nvme_binding(*Machine::current(), 0, NvmeBinding::kProduct);
  w32::HANDLE h = open_driver();
  std::vector<uint8_t> reply(384);
  const std::string nqn = bound_nqn();
  ASSERT_EQ(ioctl(h, wire::kQueryInfo, query(nqn), reply.data(), 384), 0u);
  EXPECT_EQ(wire::u64(reply.data(), 16), 0u) << "still starting";
  // 200 ms is longer than the configured 150, so the next query must find the start finished.
  usleep(200 * 1000);
  ASSERT_EQ(ioctl(h, wire::kQueryInfo, query(nqn), reply.data(), 384), 0u);
  // 268435456 - 67108864 bytes over 512 gives 393216 sectors.
  EXPECT_EQ(wire::u64(reply.data(), 16), (kNsSize - (64ull << 20)) / 512);
  auto c = list_nvme_controllers(*Machine::current()).at(0);
  EXPECT_EQ(wire::u32(reply.data(), 24), c.instance);
  EXPECT_EQ(wire::u16(reply.data(), 40), c.config.lba_shift);
  EXPECT_EQ(wire::u32(reply.data(), 372), 1u);
  // The model field is padded with spaces, so the expected text is padded to 40 before both are
  // cut to ten characters. This also works for a model shorter than ten.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(reply.data()) + 299, 40).substr(0, 10),
            (c.config.model + std::string(40, ' ')).substr(0, 10));
  // An inbox controller is not the driver's.
  auto other = list_nvme_controllers(*Machine::current()).at(1);
  std::string nqn1 =
      controller_nqn(other.config.subnqn, other.config.version, other.config.vendor_id,
                     other.config.subsystem_vendor_id, other.config.serial, other.config.model);
  // Controller 1 exists but was left unbound, so its correct NQN still gives 55.
  EXPECT_EQ(ioctl(h, wire::kQueryInfo, query(nqn1), reply.data(), 384), 55u);
  char version[64];
  ASSERT_EQ(ioctl(h, wire::kGetVersion, {}, version, 64), 0u);
  EXPECT_STREQ(version, "9.8.7.6");
  w32::CloseHandle(h);
}

// Writes behind the reported capacity, checks the image file directly, reads the same range back
// through the driver and then tries a range that runs off the end.
TEST(KernelDriver, InternalIoReachesTheMetadataAreaOfTheImage) {
  TempMachine m(options());
  set_nvme_binding(*Machine::current(), 0, NvmeBinding::kProduct);
  auto c = list_nvme_controllers(*Machine::current()).at(0);
  w32::HANDLE h = open_driver();
  const uint64_t offset = kNsSize - 8192;  // behind the reported capacity
  // 40 header bytes and one 4096-byte block, the exact input size a write of that length must
  // have.
  std::vector<uint8_t> w(40 + 4096, 0);
  wire::put32(w.data(), 4, c.instance);
  wire::put32(w.data(), 8, 1);
  wire::put64(w.data(), 24, offset);
  wire::put64(w.data(), 32, 4096);
  // The product is cut to a byte, so the pattern repeats after 256 bytes and neighbouring bytes
  // differ. Index 37 gives 259, stored as 3.
  for (int i = 0; i < 4096; ++i) w[40 + i] = static_cast<uint8_t>(i * 7);
  ASSERT_EQ(ioctl(h, wire::kInternalIo, w, nullptr, 0), 0u);
  // Going around the driver proves that the data landed at this offset of the image, which a read
  // through the same code could not.
  int fd = ::open(c.image.c_str(), O_RDONLY);
  uint8_t back[4096];
  ASSERT_EQ(::pread(fd, back, 4096, static_cast<off_t>(offset)), 4096);
  ::close(fd);
  EXPECT_EQ(std::memcmp(back, w.data() + 40, 4096), 0);
  // The write's header is reused with type 0. Instance, offset and length stay the same, and the
  // data is left off because a read sends 40 bytes.
  std::vector<uint8_t> r(w.begin(), w.begin() + 40);
  wire::put32(r.data(), 8, 0);
  std::vector<uint8_t> got(4096);
  uint32_t n = 0;
  ASSERT_EQ(ioctl(h, wire::kInternalIo, r, got.data(), 4096, &n), 0u);
  EXPECT_EQ(n, 4096u);
  EXPECT_EQ(std::memcmp(got.data(), back, 4096), 0);
  // Past the namespace end.
  wire::put64(r.data(), 24, kNsSize - 2048);
  // The block starts inside the namespace and ends 2048 bytes behind it, so the test covers the
  // length and not just the offset.
  EXPECT_EQ(ioctl(h, wire::kInternalIo, r, got.data(), 4096), 25u);
  w32::CloseHandle(h);
}

// The knob that lets a test stop the service inside a save's copy writes: a write into the
// metadata area waits at least this long (a lower bound only: a busy machine only adds to it).
TEST(KernelDriver, MetadataWritesWaitWhenAskedTo) {
  TempMachine m(options(json{{"metadata_write_delay_ms", 300}}));
  set_nvme_binding(*Machine::current(), 0, NvmeBinding::kProduct);
  auto c = list_nvme_controllers(*Machine::current()).at(0);
  w32::HANDLE h = open_driver();
  std::vector<uint8_t> w(40 + 4096, 0);
  wire::put32(w.data(), 4, c.instance);
  wire::put32(w.data(), 8, 1);
  // 268435456 - 67108864 = 201326592. The namespace size is a multiple of 4096, so rounding takes
  // nothing off and this is exactly where the delay begins to apply.
  wire::put64(w.data(), 24, kNsSize - (64ull << 20));  // the first byte behind the capacity
  wire::put64(w.data(), 32, 4096);
  // A steady clock is used so that a change of the system time cannot shorten or lengthen the
  // measured wait.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(ioctl(h, wire::kInternalIo, w, nullptr, 0), 0u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  w32::CloseHandle(h);
  // A delay of 60001 is rejected when the configuration is parsed, before a driver would run with
  // it.
  EXPECT_THROW(parse_driver_config(json{{"kdriver", {{"metadata_write_delay_ms", 60001}}}}, 4),
               HostConfigError);
}

// Follows a virtual drive from the creation of its group to its destruction, and repeats the first
// and last request to see 183 for an existing group and 55 for a missing drive.
TEST(KernelDriver, VirtualDriveBecomesDiskAndGoesAgain) {
  TempMachine m(options());
  w32::HANDLE h = open_driver();
  std::vector<uint8_t> dg(16, 0);
  wire::put64(dg.data(), 0, 65536);
  wire::put32(dg.data(), 8, 1);
  auto b = irp(wire::kDgCreate, dg);
  ASSERT_EQ(ioctl(h, wire::kServiceIrp, b, b.data(), 32), 0u);
  // b now holds the first reply, since input and output share it. Getting 183 therefore also shows
  // that the reply still reads as the same request.
  EXPECT_EQ(ioctl(h, wire::kServiceIrp, b, b.data(), 32), 183u);
  std::vector<uint8_t> vd(392, 0);
  wire::put64(vd.data(), 8, 4096);  // 16 MiB
  wire::put32(vd.data(), 16, 1);
  wire::put32(vd.data(), 20, 0);
  std::memcpy(vd.data() + 68, "nqn.test:vd", 11);
  std::memset(vd.data() + 291, ' ', 68);
  vd[383] = 7;
  b = irp(wire::kVdCreate, vd);
  ASSERT_EQ(ioctl(h, wire::kServiceIrp, b, b.data(), 408), 0u);
  auto disk = find_disk_by_id(*Machine::current(), "vd:dg1-vd0");
  ASSERT_TRUE(disk.has_value());
  // 4096 blocks of 4096 bytes each.
  EXPECT_EQ(disk->size, 4096u * 4096u);
  // The disk names the virtual drive by its NQN in a SCSI name string after its NAA.
  ASSERT_EQ(disk->designators.size(), 2u);
  EXPECT_EQ(disk->designators[0].type, 3u);
  EXPECT_EQ(disk->designators[1].type, 8u);
  // The designator holds the 11 characters without a terminating zero, so the string is built from
  // the byte range.
  EXPECT_EQ(std::string(disk->designators[1].bytes.begin(), disk->designators[1].bytes.end()),
            "nqn.test:vd");
  std::vector<uint8_t> key(4, 0);
  // The key has the group in the upper 16 bits and the drive in the lower 16: 1 << 16 is group 1,
  // drive 0, the disk dg1-vd0.
  wire::put32(key.data(), 0, 1u << 16);
  b = irp(wire::kVdDestroy, key);
  ASSERT_EQ(ioctl(h, wire::kServiceIrp, b, b.data(), 20), 0u);
  EXPECT_FALSE(find_disk_by_id(*Machine::current(), "vd:dg1-vd0").has_value());
  // Again sends the reply buffer back as the request. The drive is gone by now, so the key finds
  // nothing.
  EXPECT_EQ(ioctl(h, wire::kServiceIrp, b, b.data(), 20), 55u);
  w32::CloseHandle(h);
}

// With pending set, a request on an overlapped handle reports ERROR_IO_PENDING first, and its real
// outcome, success or failure, comes from GetOverlappedResult.
TEST(KernelDriver, PendingPathCompletesThroughOverlappedResult) {
  TempMachine m(options(json{{"pending", true}, {"cpu_count", 12}}));
  w32::HANDLE h = open_driver();
  uint32_t cpus = 0;
  w32::OVERLAPPED ov{};
  ov.hEvent = w32::CreateEventW(nullptr, w32::FALSE, w32::FALSE, nullptr);
  // Starts at a value that is not the expected count, so the 4 checked below must have been
  // written by the wait.
  w32::DWORD n = 99;
  EXPECT_FALSE(w32::DeviceIoControl(h, wire::kGetCpuNr, nullptr, 0, &cpus, 4, &n, &ov));
  EXPECT_EQ(w32::GetLastError(), w32::ERROR_IO_PENDING);
  ASSERT_TRUE(w32::GetOverlappedResult(h, &ov, &n, w32::TRUE));
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(cpus, 12u);
  // A failing request reports its error through the wait.
  EXPECT_FALSE(w32::DeviceIoControl(h, 0x42440, nullptr, 0, nullptr, 0, &n, &ov));
  EXPECT_EQ(w32::GetLastError(), w32::ERROR_IO_PENDING);
  // The unknown code's error 1 comes out of the wait, not out of the first call, which reported
  // the request as pending.
  EXPECT_FALSE(w32::GetOverlappedResult(h, &ov, &n, w32::TRUE));
  EXPECT_EQ(w32::GetLastError(), 1u);
  w32::CloseHandle(ov.hEvent);
  w32::CloseHandle(h);
  // Without FILE_FLAG_OVERLAPPED the same driver completes at once.
  h = open_driver(false);
  // No OVERLAPPED is passed, so there is nothing to wait on and the call itself must return
  // success even though pending is configured.
  EXPECT_TRUE(w32::DeviceIoControl(h, wire::kGetCpuNr, nullptr, 0, &cpus, 4, &n, nullptr));
  w32::CloseHandle(h);
}

// With present set to false the open must fail as it does for a device name that does not exist.
TEST(KernelDriver, AbsentDriverCannotBeOpened) {
  TempMachine m(options(json{{"present", false}}));
  EXPECT_EQ(open_driver(), w32::INVALID_HANDLE_VALUE);
  EXPECT_EQ(w32::GetLastError(), w32::ERROR_FILE_NOT_FOUND);
}

}  // namespace
}  // namespace simhost::kdriver

namespace simhost::kdriver {
namespace {

// A security request with zeroed data: the payload would go at 12 and the last 4 bytes stay
// reserved. With len 0 it is the 16-byte header a receive sends.
std::vector<uint8_t> opal_head(uint32_t inst, uint8_t proto, uint16_t comid, uint32_t len) {
  std::vector<uint8_t> b(16 + len, 0);
  wire::put32(b.data(), 0, inst);
  b[4] = proto;
  wire::put16(b.data(), 6, comid);
  wire::put32(b.data(), 8, len);
  return b;
}

// Uses a drive that starts locked to check the discovery reply, two malformed requests and the
// refusal of an internal read.
TEST(KernelDriverOpal, SecurityRequestsReachTheDriveAndLockedRangesRefuseIo) {
  InitOptions o = options();
  o.from =
      json{{"nvme",
            json::array({{{"name", "nvme0"}, {"opal", {{"locked", true}, {"password", "pw"}}}}})}};
  TempMachine m(o);
  // Opal requests are routed by driver instance, so the controller has to be bound before it can
  // be addressed.
  set_nvme_binding(*Machine::current(), 0, NvmeBinding::kProduct);
  auto c = list_nvme_controllers(*Machine::current()).at(0);
  w32::HANDLE h = open_driver();
  // Level 0 discovery: protocol 1, ComID 1.
  std::vector<uint8_t> disc(512);
  uint32_t n = 0;
  auto recv = opal_head(c.instance, 1, 1, 0);
  recv.resize(16);
  ASSERT_EQ(ioctl(h, wire::kOpalRecv, recv, disc.data(), 512, &n), 0u);
  // The driver reports the size of the output buffer, not the length of the discovery data.
  EXPECT_EQ(n, 512u);
  EXPECT_GT(disc[3], 0u) << "discovery data has a length";
  // Malformed requests are refused and journalled.
  auto bad = recv;
  // Byte 5 of the header must be 0, and nothing else differs from the receive that has just
  // succeeded.
  bad[5] = 1;
  EXPECT_EQ(ioctl(h, wire::kOpalRecv, bad, disc.data(), 512), 87u);
  EXPECT_TRUE(last_ioctl().contains("violation"));
  auto send = opal_head(c.instance, 1, 0x7FE, 8);
  // Index 23 is the last of the 24 bytes. For 8 data bytes the zeros are expected at 20 to 23, so
  // this changes the trailer and not the data.
  send[16 + 8 - 1] = 1;  // last reserved byte
  EXPECT_EQ(ioctl(h, wire::kOpalSend, send, nullptr, 0), 87u);
  EXPECT_FALSE(last_ioctl()["args"].contains("in")) << "sends are journalled redacted only";
  // The locked global range refuses internal reads.
  std::vector<uint8_t> r(40, 0);
  // Type and offset stay 0, so this is a read of the first 4096 bytes of the namespace.
  wire::put32(r.data(), 4, c.instance);
  wire::put64(r.data(), 32, 4096);
  std::vector<uint8_t> got(4096);
  EXPECT_EQ(ioctl(h, wire::kInternalIo, r, got.data(), 4096), 19u);
  // The locked member tells this refusal apart from another one with the same error.
  EXPECT_TRUE(last_ioctl()["result"].value("locked", false));
  w32::CloseHandle(h);
}

}  // namespace
}  // namespace simhost::kdriver

namespace simhost::kdriver {
namespace {

// A drive that starts unlocked must be locked after a power cycle, and a set built afterwards must
// see it although the first set no longer exists.
TEST(KernelDriverOpal, PowerCycleLocksAndStateJsonKeepsIt) {
  InitOptions o = options();
  o.from = json{{"nvme", json::array({{{"name", "nvme0"}, {"opal", {{"password", "pw"}}}},
                                      {{"name", "nvme1"}, {"opal", {{"supported", false}}}}})}};
  TempMachine m(o);
  auto machine = Machine::current();
  // Nothing has changed a lock yet, so the member appears through the power cycle and not through
  // creating the machine.
  EXPECT_FALSE(machine->state().read().contains("opal_locked"));
  opal_power_cycle(machine);
  json s = machine->state().read();
  EXPECT_EQ(s["opal_locked"]["nvme0"], true);
  // Controller nvme1 has an opal member but is configured as unsupported, so locking the set must
  // not record a state for it.
  EXPECT_FALSE(s["opal_locked"].contains("nvme1"));
  // A fresh set shares no objects with the one that was locked, so state.json is the way the lock
  // gets here.
  OpalDriveSet set;
  load_opal_drives(machine, set);
  EXPECT_TRUE(set.find("nvme0")->locked());
}

// The machine can be created with the unknown word in its configuration; the error comes when the
// drives are loaded.
TEST(KernelDriverOpal, MalformedTextIsAConfigError) {
  InitOptions o = options();
  o.from = json{{"nvme", json::array({{{"name", "nvme0"}, {"opal", {{"malformed", "odd"}}}}})}};
  TempMachine m(o);
  OpalDriveSet set;
  EXPECT_THROW(load_opal_drives(Machine::current(), set), HostConfigError);
}

}  // namespace
}  // namespace simhost::kdriver

namespace simhost::kdriver {
namespace {

// Posts an event straight to the bus and checks its kind, device, GUID and exact data bytes.
TEST(KernelDriverEvents, DriverEventCarriesCodeAndNqn) {
  TempMachine m(options());
  // mu guards got, which the listener's callback fills while the test waits for it.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<DeviceEvent> got;
  NotifyListener listener(m.root(), [&](const DeviceEvent& e) {
    std::lock_guard<std::mutex> g(mu);
    got.push_back(e);
    cv.notify_all();
  });
  // The listener runs before the event is posted, so that the event cannot go by unheard.
  listener.start();
  post_driver_event(*Machine::current(), 3, "nqn.test:a");
  std::unique_lock<std::mutex> l(mu);
  // The predicate covers an event that arrived before the wait began. Five seconds is a limit for
  // failure and not a delay, since the wait ends with the event.
  ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(5), [&] { return !got.empty(); }));
  const DeviceEvent& e = got[0];
  EXPECT_EQ(e.kind, "custom");
  EXPECT_EQ(e.device, "\\\\.\\ZolvaCtl");
  EXPECT_EQ(e.guid, kEventGuid);
  // The code is a 32-bit little-endian value, followed by the 10 characters of the NQN and a zero:
  // 15 bytes in all.
  const std::vector<uint8_t> want = {3,   0,   0,   0,   'n', 'q', 'n', '.',
                                     't', 'e', 's', 't', ':', 'a', 0};
  EXPECT_EQ(e.data, want);
}

// Binding a controller to the product driver must raise an event with code 0 and that controller's
// NQN.
TEST(KernelDriverEvents, MoveToTheDriverRaisesDriveAdded) {
  TempMachine m(options());
  std::mutex mu;
  std::condition_variable cv;
  std::vector<DeviceEvent> got;
  NotifyListener listener(m.root(), [&](const DeviceEvent& e) {
    std::lock_guard<std::mutex> g(mu);
    // Other kinds of event are dropped, so got[0] is the driver's own event whatever else arrives
    // first.
    if (e.kind == "custom") got.push_back(e);
    cv.notify_all();
  });
  listener.start();
  auto machine = Machine::current();
  // The binding is changed before the hooks run, so they see the controller in its new state.
  set_nvme_binding(*machine, 1, NvmeBinding::kProduct);
  w32::detail::run_driver_install_hooks(*machine, 1, true);
  w32::detail::run_driver_install_hooks(*machine, 0, false);  // back to inbox: no event
  std::unique_lock<std::mutex> l(mu);
  ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(5), [&] { return !got.empty(); }));
  auto c = list_nvme_controllers(*machine).at(1);
  const std::string nqn =
      controller_nqn(c.config.subnqn, c.config.version, c.config.vendor_id,
                     c.config.subsystem_vendor_id, c.config.serial, c.config.model);
  // 4 bytes of code, the NQN and its terminating zero.
  ASSERT_EQ(got[0].data.size(), 4 + nqn.size() + 1);
  EXPECT_EQ(wire::u32(got[0].data.data(), 0), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(got[0].data.data()) + 4), nqn);
}

// Checks the pool description by following it: each node's page table is mapped through the
// driver, and its entries must point back at the node.
TEST(KernelDriver, DmaPoolDescribesMappableNodesWithPageTables) {
  TempMachine m(options(json{{"pool_nodes", 3}, {"kernel_pool_pages", 4}}));
  w32::HANDLE h = open_driver();
  // Node addresses start at 168 and table addresses at 2216. Both arrays have room for 256 entries
  // of 8 bytes: 168 + 2048 = 2216 and 2216 + 2048 = 4264.
  std::vector<uint8_t> pool(4264);
  ASSERT_EQ(ioctl(h, wire::kGetDmaPool, {}, pool.data(), 4264), 0u);
  EXPECT_EQ(wire::u32(pool.data(), 0), 3u);
  EXPECT_EQ(wire::u32(pool.data(), 12), 4u);
  EXPECT_EQ(wire::u32(pool.data(), 12) - wire::u32(pool.data(), 4), 1u) << "one-page tables";
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(pool[36 + i], i);
    const uint64_t node = wire::u64(pool.data(), 168 + 8 * i);
    const uint64_t table = wire::u64(pool.data(), 2216 + 8 * i);
    std::vector<uint8_t> req(24, 0);
    wire::put64(req.data(), 0, table);
    wire::put64(req.data(), 16, 4096);
    uint8_t reply[24];
    ASSERT_EQ(ioctl(h, wire::kHostMemMap, req, reply, 24), 0u);
    auto* entries = reinterpret_cast<const uint64_t*>(static_cast<uintptr_t>(wire::u64(reply, 8)));
    // The pages of a node are contiguous: for four pages the entries are the node's address plus
    // 0, 4096, 8192 and 12288.
    for (uint32_t p = 0; p < 4; ++p) EXPECT_EQ(entries[p], node + 4096ull * p);
    std::vector<uint8_t> un(reply, reply + 24);
    // The map is given back in the same round, so the close below has no leaked map to report.
    ASSERT_EQ(ioctl(h, wire::kHostMemUnmap, un, nullptr, 0), 0u);
  }
  w32::CloseHandle(h);
}

// Registers for notifications with the open driver handle as filter and checks the whole record
// that reaches the recipient.
TEST(KernelDriverEvents, HandleFilterOnTheDriverReceivesItsEvents) {
  TempMachine m(options());
  w32::HANDLE dev = open_driver();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<uint8_t> rec;
  // A made-up value that links the sink to the registration. The same one is used to clear the
  // sink at the end.
  w32::HANDLE recipient = reinterpret_cast<w32::HANDLE>(0x7170);
  w32::detail::set_notification_sink(
      recipient, [&](w32::DWORD type, const w32::DEV_BROADCAST_HDR* h) {
        if (type != w32::DBT_CUSTOMEVENT) return;
        std::lock_guard<std::mutex> g(mu);
        // The record is longer than its header type, so dbch_size tells how many bytes to copy.
        // The copy is made inside the callback, because the pointer belongs to the caller.
        rec.assign(reinterpret_cast<const uint8_t*>(h),
                   reinterpret_cast<const uint8_t*>(h) + h->dbch_size);
        cv.notify_all();
      });
  w32::DEV_BROADCAST_HANDLE filter{};
  filter.dbch_size = sizeof(filter);
  filter.dbch_devicetype = w32::DBT_DEVTYP_HANDLE;
  filter.dbch_handle = dev;
  auto reg =
      w32::RegisterDeviceNotificationW(recipient, &filter, w32::DEVICE_NOTIFY_SERVICE_HANDLE);
  ASSERT_NE(reg, nullptr);
  post_driver_event(*Machine::current(), 1, "nqn.x:y");
  std::unique_lock<std::mutex> lk(mu);
  ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(5), [&] { return !rec.empty(); }));
  // The event data starts at byte 52 of the 64-bit DEV_BROADCAST_HANDLE. It is a 4-byte code and
  // the 7 characters of the name with a zero.
  ASSERT_EQ(rec.size(), 52u + 4 + 8);
  EXPECT_EQ(wire::u32(rec.data(), 52), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(rec.data() + 56)), "nqn.x:y");
  // Released before unregistering, so that a callback waiting for mu can finish and does not hold
  // up the calls below.
  lk.unlock();
  w32::UnregisterDeviceNotification(reg);
  // The sink refers to mu, cv and rec on this stack, so it is removed before they go out of scope.
  w32::detail::set_notification_sink(recipient, nullptr);
  w32::CloseHandle(dev);
}

TEST(KernelDriverEvents, NqnOfAControllerWithoutSubsystemName) {
  // Without a subsystem name the NQN is built from the two vendor ids in four hex digits each, the
  // serial padded to 20 characters and the model. SN1 is therefore followed by 17 spaces.
  EXPECT_EQ(controller_nqn("", 0x10400, 0x1e0f, 0x1e0f, "SN1", "MODEL X"),
            "nqn.2014.08.org.nvmexpress:1e0f1e0fSN1                 MODEL X");
  // A name the controller reports itself is used as it is, apart from its trailing spaces.
  EXPECT_EQ(controller_nqn("nqn.a:b  ", 0x10400, 1, 2, "s", "m"), "nqn.a:b");
  // With version 0 the reported name is ignored and the built form is used. The ids 1 and 2 become
  // 0001 and 0002.
  EXPECT_EQ(controller_nqn("nqn.a:b", 0, 1, 2, "s", "m"),
            "nqn.2014.08.org.nvmexpress:00010002s                   m");
}

}  // namespace
}  // namespace simhost::kdriver
