// SetupAPI, device notifications and the storage objects of the simulated machine, as the
// platform code calls them.
#include "w32/setupapi.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>

#include "simhost/machine/devices.h"
#include "simhost/machine/machine.h"
#include "simhost/machine/notify_bus.h"
#include "simhost/machine/temp_machine.h"
#include "simhost/w32/internal.h"
#include "w32/w32.h"

namespace w32 {
namespace {

// Two 1 GiB disks. The tests depend on both numbers: index 2 must be past the end, and the
// capacity request must report 1 << 30 bytes.
simhost::InitOptions two_nvme() {
  simhost::InitOptions o;
  o.nvme_count = 2;
  o.nvme_size = 1ull << 30;
  return o;
}

// Reads a property through the two-call protocol and checks both steps: the sizing call must fail
// with ERROR_INSUFFICIENT_BUFFER and give the byte count for the second. Use it only for
// properties the device has.
std::u16string property(HDEVINFO set, SP_DEVINFO_DATA* info, const DEVPROPKEY& key) {
  DEVPROPTYPE type = 0;
  DWORD need = 0;
  EXPECT_FALSE(SetupDiGetDevicePropertyW(set, info, &key, &type, nullptr, 0, &need, 0));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  std::vector<BYTE> buf(need);
  EXPECT_TRUE(SetupDiGetDevicePropertyW(set, info, &key, &type, buf.data(), need, &need, 0));
  EXPECT_EQ(type, DEVPROP_TYPE_STRING);
  return std::u16string(reinterpret_cast<const char16_t*>(buf.data()));
}

// Walks one set through the documented calling sequence, with a wrong size, a wrong index or a
// short buffer tried before the correct call at several steps.
TEST(SetupApi, EnumerationProtocol) {
  simhost::TempMachine tm(two_nvme());
  HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_STORAGEPORT, nullptr, nullptr,
                                      DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  ASSERT_NE(set, INVALID_HANDLE_VALUE);
  SP_DEVINFO_DATA info{};
  // Not the real struct size, so the call must fail before it looks at the index.
  info.cbSize = 28;
  EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 0, &info));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
  info.cbSize = sizeof(info);
  // Indexes are asked for out of order, 1, 2, then 0: enumeration keeps no cursor. The last call
  // leaves info on the first controller, which the checks below use.
  ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 1, &info));
  EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 2, &info));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
  ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &info));
  EXPECT_EQ(property(set, &info, DEVPKEY_Device_LocationInfo), u"PCI bus 32, device 0, function 0");
  EXPECT_EQ(property(set, &info, DEVPKEY_Device_DriverInfPath), u"stornvme.inf");
  EXPECT_EQ(property(set, &info, DEVPKEY_Device_PDOName), u"\\Device\\NTPNP_PCI0020");
  DEVPROPTYPE type;
  BYTE small[4];
  // A controller has no friendly name. The 4-byte buffer would also be too small, so this shows
  // that the missing property is reported first.
  EXPECT_FALSE(SetupDiGetDevicePropertyW(set, &info, &DEVPKEY_Device_FriendlyName, &type, small, 4,
                                         nullptr, 0));
  EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);

  SP_DEVICE_INTERFACE_DATA iface{};
  iface.cbSize = sizeof(iface);
  ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, &info, &GUID_DEVINTERFACE_STORAGEPORT, 0, &iface));
  EXPECT_EQ(iface.Flags & SPINT_ACTIVE, SPINT_ACTIVE);
  // The failing call returns before it writes to iface, so iface still names the first
  // controller's interface for the detail calls below.
  EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, &info, &GUID_DEVINTERFACE_STORAGEPORT, 1, &iface));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
  DWORD need = 0;
  EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &iface, nullptr, 0, &need, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  auto* detail = static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(GlobalAlloc(GPTR, need));
  // 6 is 4 bytes of cbSize plus one 2-byte character, without the padding at the end of the
  // struct. The full sizeof is required.
  detail->cbSize = 6;
  EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &iface, detail, need, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
  detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
  // Two bytes less is exactly one character short, which tests the boundary of the size check.
  EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &iface, detail, need - 2, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  ASSERT_TRUE(SetupDiGetDeviceInterfaceDetailW(set, &iface, detail, need, nullptr, nullptr));
  auto m = simhost::Machine::open(tm.root());
  const std::string want = simhost::list_nvme_controllers(*m)[0].storport_path;
  EXPECT_EQ(detail::narrow(detail->DevicePath), want);
  // The path starts at offset 4, followed by its characters and one terminator.
  EXPECT_EQ(need, 4 + (want.size() + 1) * 2);
  GlobalFree(detail);
  EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
  // The handle is gone after the first destroy, so the second must fail.
  EXPECT_FALSE(SetupDiDestroyDeviceInfoList(set));
}

// Goes from a controller's interface path to its device, its parent slot and its drivers, then
// switches the driver to the product's and back. The disk behind the controller must vanish and
// return, with a notification for each change.
TEST(SetupApi, ParentSlotAndDriverSwitchWithNotifications) {
  simhost::TempMachine tm(two_nvme());
  auto m = simhost::Machine::open(tm.root());
  const auto ctrl = simhost::list_nvme_controllers(*m)[1];
  // Saved now because the disk cannot be looked up while the product's driver is bound; the
  // notifications are compared with it at the end.
  const std::string disk_path = simhost::find_disk_by_id(*m, "nvme:nvme1")->interface_path;

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<DWORD, std::vector<uint8_t>>> got;
  // An arbitrary value that only ties the sink to the registration below; no object stands behind
  // it.
  HANDLE recipient = reinterpret_cast<HANDLE>(0x5150);
  detail::set_notification_sink(recipient, [&](DWORD type, const DEV_BROADCAST_HDR* h) {
    std::lock_guard<std::mutex> g(mu);
    const auto* p = reinterpret_cast<const uint8_t*>(h);
    // The record is copied because it is examined after the callback has returned. dbch_size gives
    // its full length, including the variable part.
    got.emplace_back(type, std::vector<uint8_t>(p, p + h->dbch_size));
    cv.notify_all();
  });
  DEV_BROADCAST_DEVICEINTERFACE_W filter{};
  filter.dbcc_size = sizeof(filter);
  filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  // Only disk interfaces are asked for, so the records in got are about the disk, not the
  // controller.
  filter.dbcc_classguid = GUID_DEVINTERFACE_DISK;
  HDEVNOTIFY reg = RegisterDeviceNotificationW(recipient, &filter, DEVICE_NOTIFY_SERVICE_HANDLE);
  ASSERT_NE(reg, nullptr);

  HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
  SP_DEVICE_INTERFACE_DATA iface{};
  iface.cbSize = sizeof(iface);
  const std::u16string wpath = detail::widen(ctrl.storport_path);
  ASSERT_TRUE(SetupDiOpenDeviceInterfaceW(set, wpath.c_str(), 0, &iface));
  SP_DEVINFO_DATA info{};
  info.cbSize = sizeof(info);
  DWORD need = 0;
  // The sizing call is expected to fail but still fills info, which is how the test gets the
  // device that owns the interface.
  EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &iface, nullptr, 0, &need, &info));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  const std::u16string parent = property(set, &info, DEVPKEY_Device_Parent);
  HDEVINFO pset = SetupDiCreateDeviceInfoList(nullptr, nullptr);
  SP_DEVINFO_DATA pinfo{};
  pinfo.cbSize = sizeof(pinfo);
  // The parent property is an instance id and can be opened directly. It leads to the slot, whose
  // location differs from that of the controller.
  ASSERT_TRUE(SetupDiOpenDeviceInfoW(pset, parent.c_str(), nullptr, 0, &pinfo));
  EXPECT_EQ(property(pset, &pinfo, DEVPKEY_Device_LocationInfo),
            u"PCI bus 22, device 1, function 0");
  SetupDiDestroyDeviceInfoList(pset);
  EXPECT_FALSE(SetupDiOpenDeviceInfoW(set, u"PCI\\NOPE", nullptr, 0, &pinfo));
  EXPECT_EQ(GetLastError(), ERROR_NO_SUCH_DEVINST);

  // The compatible drivers, then the move to the product's driver.
  ASSERT_TRUE(SetupDiBuildDriverInfoList(set, &info, SPDIT_COMPATDRIVER));
  SP_DRVINFO_DATA_W drv{};
  drv.cbSize = sizeof(drv);
  std::vector<std::string> descs, infs;
  // The loop ends when enumeration fails. Nothing else is called between that failure and the
  // GetLastError check after the loop, so the check sees the enumeration's own error.
  for (DWORD i = 0; SetupDiEnumDriverInfoW(set, &info, SPDIT_COMPATDRIVER, i, &drv); ++i) {
    descs.push_back(detail::narrow(drv.Description));
    DWORD dn = 0;
    EXPECT_FALSE(SetupDiGetDriverInfoDetailW(set, &info, &drv, nullptr, 0, &dn));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_GE(dn, 1584u);
    std::vector<uint8_t> buf(dn);
    auto* d = reinterpret_cast<SP_DRVINFO_DETAIL_DATA_W*>(buf.data());
    // The fixed struct size goes in cbSize, while dn, which may be larger because of the hardware
    // id, is passed as the buffer length.
    d->cbSize = 1584;
    ASSERT_TRUE(SetupDiGetDriverInfoDetailW(set, &info, &drv, d, dn, &dn));
    infs.push_back(detail::narrow(d->InfFileName));
  }
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(descs,
            (std::vector<std::string>{"Standard NVM Express Controller", "Zolva NVMe Controller"}));
  EXPECT_EQ(infs[0], "C:\\Windows\\INF\\stornvme.inf");
  // Index 1 is the product's driver, as the list of descriptions above has shown.
  ASSERT_TRUE(SetupDiEnumDriverInfoW(set, &info, SPDIT_COMPATDRIVER, 1, &drv));
  // Starts as TRUE so that the check after the install proves the call wrote the value.
  BOOL reboot = TRUE;
  ASSERT_TRUE(DiInstallDevice(nullptr, set, &info, &drv, 0, &reboot));
  EXPECT_FALSE(reboot);
  // The same info is used after the install: property values come from the machine, so the set
  // does not have to be made again.
  EXPECT_EQ(property(set, &info, DEVPKEY_Device_DriverDesc), u"Zolva NVMe Controller");
  EXPECT_FALSE(simhost::find_disk_by_id(*m, "nvme:nvme1"));
  // The list built before the first install is still in the set, so index 0 gives the inbox driver
  // without a rebuild.
  ASSERT_TRUE(SetupDiEnumDriverInfoW(set, &info, SPDIT_COMPATDRIVER, 0, &drv));
  ASSERT_TRUE(DiInstallDevice(nullptr, set, &info, &drv, 0, &reboot));
  EXPECT_EQ(property(set, &info, DEVPKEY_Device_DriverInfPath), u"stornvme.inf");
  SetupDiDestroyDriverInfoList(set, &info, SPDIT_COMPATDRIVER);
  SetupDiDestroyDeviceInfoList(set);

  std::unique_lock<std::mutex> lk(mu);
  // Waits for both notifications, for at most 5 seconds. The predicate also covers records that
  // arrived before the wait began.
  ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(5), [&] { return got.size() >= 2; }));
  EXPECT_EQ(got[0].first, DBT_DEVICEREMOVECOMPLETE);
  EXPECT_EQ(got[1].first, DBT_DEVICEARRIVAL);
  // Both records must have the same layout: size at offset 0, device type at 4, class GUID at 12
  // and the terminated path at 28. That is why the expected size is 28 plus the path and one
  // terminator in 2-byte characters.
  for (const auto& [type, rec] : got) {
    uint32_t size, devtype;
    std::memcpy(&size, rec.data(), 4);
    std::memcpy(&devtype, rec.data() + 4, 4);
    EXPECT_EQ(devtype, 5u);
    EXPECT_EQ(size, 28 + (disk_path.size() + 1) * 2);
    GUID cls;
    std::memcpy(&cls, rec.data() + 12, 16);
    EXPECT_TRUE(cls == GUID_DEVINTERFACE_DISK);
    std::u16string name(reinterpret_cast<const char16_t*>(rec.data() + 28));
    EXPECT_EQ(detail::narrow(name), disk_path);
  }
  // The sink takes mu as well, so the lock is released before the registration is taken down.
  lk.unlock();
  EXPECT_TRUE(UnregisterDeviceNotification(reg));
  // The sink captures mu, cv and got by reference and must be removed before they go out of scope.
  detail::set_notification_sink(recipient, nullptr);
}

// A device object with a name, for handle notifications.
struct NamedDevice final : detail::Object {
  const char* kind() const override { return "named"; }
  // The second post_custom_event call below addresses the device by this name.
  std::string device_name() const override { return "ZolvaCtl"; }
};

// Registers for one device handle and posts two events, of which only the one for that device's
// name may arrive.
TEST(Notify, CustomEventOnAHandle) {
  simhost::TempMachine tm;
  auto m = simhost::Machine::open(tm.root());
  HANDLE dev = detail::add_handle(std::make_shared<NamedDevice>());
  std::mutex mu;
  std::condition_variable cv;
  std::vector<uint8_t> rec;
  HANDLE recipient = reinterpret_cast<HANDLE>(0x6160);
  detail::set_notification_sink(recipient, [&](DWORD type, const DEV_BROADCAST_HDR* h) {
    EXPECT_EQ(type, DBT_CUSTOMEVENT);
    std::lock_guard<std::mutex> g(mu);
    rec.assign(reinterpret_cast<const uint8_t*>(h),
               reinterpret_cast<const uint8_t*>(h) + h->dbch_size);
    cv.notify_all();
  });
  DEV_BROADCAST_HANDLE filter{};
  filter.dbch_size = sizeof(filter);
  filter.dbch_devicetype = DBT_DEVTYP_HANDLE;
  filter.dbch_handle = dev;
  HDEVNOTIFY reg = RegisterDeviceNotificationW(recipient, &filter, DEVICE_NOTIFY_SERVICE_HANDLE);
  ASSERT_NE(reg, nullptr);
  // Sent first on purpose: if it were delivered, rec would be filled with this payload and the
  // checks for 3 and "nq" would fail.
  simhost::post_custom_event(*m, "\\\\.\\OtherDevice", "{9d2104ef-8e64-4b61-b1be-8a0a7ed85239}",
                             {9, 9, 9, 9});
  simhost::post_custom_event(*m, "ZolvaCtl", "{9d2104ef-8e64-4b61-b1be-8a0a7ed85239}",
                             {3, 0, 0, 0, 'n', 'q', 0});
  std::unique_lock<std::mutex> lk(mu);
  ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(5), [&] { return !rec.empty(); }));
  // The payload starts at offset 52 and has 7 bytes, 52 + 7 = 59. Its first four bytes are 3, 0,
  // 0, 0, so the text "nq" starts at 56.
  ASSERT_EQ(rec.size(), 59u);
  HANDLE h;
  // The handle at offset 16 must be the one registered, so that a recipient with several
  // registrations can tell them apart.
  std::memcpy(&h, rec.data() + 16, 8);
  EXPECT_EQ(h, dev);
  EXPECT_EQ(rec[32], 0xef);  // the GUID's first byte, little-endian Data1
  EXPECT_EQ(rec[52], 3);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(rec.data() + 56)), "nq");
  lk.unlock();
  UnregisterDeviceNotification(reg);
  detail::set_notification_sink(recipient, nullptr);
  CloseHandle(dev);
}

// Covers a refused request and its journal entry, reads by whole blocks, the exact form of journal
// lines, and the path from the Windows directory to its volume name.
TEST(StorageObjects, StrictRequestsAndVolumes) {
  simhost::TempMachine tm(two_nvme());
  auto m = simhost::Machine::open(tm.root());
  HANDLE d = CreateFileA("\\\\.\\PHYSICALDRIVE1", GENERIC_READ | GENERIC_WRITE, 3, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(d, INVALID_HANDLE_VALUE);
  SET_DISK_ATTRIBUTES a{};
  // A version the simulated disk must refuse. Besides the error, the journal has to gain an entry
  // with a violation key.
  a.Version = 36;
  DWORD n = 0;
  EXPECT_FALSE(
      DeviceIoControl(d, IOCTL_DISK_SET_DISK_ATTRIBUTES, &a, sizeof(a), nullptr, 0, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  bool violation = false;
  for (const auto& l : m->journal().read_all()) violation = violation || l.contains("violation");
  EXPECT_TRUE(violation);
  char buf[4096];
  DWORD got = 0;
  EXPECT_FALSE(ReadFile(d, buf, 512, &got, nullptr));  // not a whole 4096-byte block
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // One whole block, so the same handle and buffer now succeed.
  EXPECT_TRUE(ReadFile(d, buf, 4096, &got, nullptr));
  EXPECT_EQ(got, 4096u);
  STORAGE_READ_CAPACITY cap{};
  ASSERT_TRUE(
      DeviceIoControl(d, IOCTL_STORAGE_READ_CAPACITY, nullptr, 0, &cap, sizeof(cap), &n, nullptr));
  EXPECT_EQ(cap.DiskLength.QuadPart, 1ll << 30);
  EXPECT_EQ(cap.BlockLength, 4096u);
  // Each request's line is the compact dump of its object, with the request bytes as sent.
  std::vector<nlohmann::json> lines;
  {
    std::ifstream in(m->journal().path());
    for (std::string line; std::getline(in, line);) {
      // Keeps only the DeviceIoControl lines. The journal may hold entries for other calls, and
      // the count of 2 below stands for the refused request and the capacity request.
      if (line.find("\"call\":\"DeviceIoControl\"") == std::string::npos) continue;
      lines.push_back(nlohmann::json::parse(line));
      // Parsing and dumping again must give the same text, which fixes key order and spacing as
      // well as content.
      EXPECT_EQ(line, lines.back().dump());
    }
  }
  ASSERT_EQ(lines.size(), 2u);
  const nlohmann::json& set = lines[0]["args"];
  EXPECT_EQ(set["code"], fmt::format("{:#x}", IOCTL_DISK_SET_DISK_ATTRIBUTES));
  EXPECT_EQ(set["in"], simhost::to_hex(&a, sizeof(a)));
  EXPECT_EQ(set["in_size"], sizeof(a));
  EXPECT_EQ(set["out_size"], 0);
  EXPECT_EQ(set["path"], lines[1]["args"]["path"]);
  // Together with the five keys checked above, this shows that nothing else is recorded in args.
  EXPECT_EQ(set.size(), 5u);
  // 87 is ERROR_INVALID_PARAMETER, the same error the caller saw.
  EXPECT_EQ(lines[0]["result"], (nlohmann::json{{"error", 87}, {"returned", 0}}));
  EXPECT_EQ(lines[1]["args"]["in"], "");
  EXPECT_EQ(lines[1]["result"], (nlohmann::json{{"error", 0}, {"returned", sizeof(cap)}}));
  EXPECT_FALSE(lines[1].contains("violation"));
  // Starts at 9 so that the 0 below must have been written by the call.
  USHORT node = 9;
  EXPECT_TRUE(GetNumaNodeNumberFromHandle(d, &node));
  EXPECT_EQ(node, 0);
  CloseHandle(d);

  char name[64];
  // Ten characters cannot hold a volume name, so the search must fail without giving a handle.
  HANDLE f = FindFirstVolumeA(name, 10);
  EXPECT_EQ(f, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
  f = FindFirstVolumeA(name, sizeof(name));
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  // The prefix is 11 characters long once the escapes are resolved.
  EXPECT_EQ(std::string(name).substr(0, 11), "\\\\?\\Volume{");
  // The machine has a single volume, so the search ends after the first name.
  EXPECT_FALSE(FindNextVolumeA(f, name, sizeof(name)));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  EXPECT_TRUE(FindVolumeClose(f));
  WCHAR win[MAX_PATH], mount[MAX_PATH], vol[MAX_PATH];
  // The length of "C:\Windows" without its terminator.
  EXPECT_EQ(GetWindowsDirectoryW(win, MAX_PATH), 10u);
  // Each call feeds the next: the Windows directory gives its mount point, and the mount point
  // gives the volume name that the machine itself lists.
  ASSERT_TRUE(GetVolumePathNameW(win, mount, MAX_PATH));
  EXPECT_EQ(std::u16string(mount), u"C:\\");
  ASSERT_TRUE(GetVolumeNameForVolumeMountPointW(mount, vol, MAX_PATH));
  EXPECT_EQ(detail::narrow(vol), simhost::list_volumes(*m)[0].name());
}

}  // namespace
}  // namespace w32
