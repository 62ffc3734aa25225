/*
 * Sends NVMe admin commands to a drive through Windows storage requests and turns the replies into
 * raw bytes, capability bits or errno-style numbers. The functions taking a handle fill a zeroed
 * buffer, send it and check the reply before copying anything out. Those taking a path open the
 * device, run one or more of these commands and close the handle again. An open failure is
 * converted from its Windows error, while a failed command returns its own negative number. No
 * state is kept between calls.
 */
#include "zolvaserver/platform/nvme_admin.h"

#include <spdlog/spdlog.h>

#include <cstring>
#include <memory>
#include <new>

#include "w32/w32.h"
#include "zolvaserver/platform/byte_order.h"
#include "zolvaserver/platform/error_domain.h"
#include "zolvaserver/platform/wide_text.h"

namespace zolva {
namespace {

using namespace w32;

// Taken with offsetof because sizeof would include the placeholder array and its padding. The
// reply's protocol record also starts here, after the 4-byte Version and Size, so one offset
// serves both directions.
constexpr size_t kProtocolAt = offsetof(STORAGE_PROPERTY_QUERY, AdditionalParameters);  // 8
// Data offsets are counted from the start of the protocol record, not of the buffer. 40 therefore
// places the data directly behind the record, at byte 48.
constexpr DWORD kDataOffset = sizeof(STORAGE_PROTOCOL_SPECIFIC_DATA);                   // 40

// Zeroed memory for a request and its reply. The allocation does not throw, so bytes must be
// tested for null before use.
struct Buffer {
  explicit Buffer(size_t n) : size(n), bytes(new (std::nothrow) uint8_t[n]()) {}
  size_t size;
  std::unique_ptr<uint8_t[]> bytes;
};

// Fills the property query and the protocol-specific record of a query buffer.
void fill_query(Buffer& b, DWORD data_type, DWORD value, DWORD sub, DWORD length) {
  // Both records are laid over the same buffer; fields not set here keep the zeros of the
  // allocation.
  auto* q = reinterpret_cast<STORAGE_PROPERTY_QUERY*>(b.bytes.get());
  q->PropertyId = StorageAdapterProtocolSpecificProperty;
  q->QueryType = PropertyStandardQuery;
  auto* p = reinterpret_cast<STORAGE_PROTOCOL_SPECIFIC_DATA*>(b.bytes.get() + kProtocolAt);
  p->ProtocolType = ProtocolTypeNvme;
  p->DataType = data_type;
  p->ProtocolDataRequestValue = value;
  p->ProtocolDataRequestSubValue = sub;
  p->ProtocolDataOffset = kDataOffset;
  p->ProtocolDataLength = length;
}

// Meaningful only after a successful send: the reply overwrites the query in place, and until then
// these bytes are still the query.
const STORAGE_PROTOCOL_DATA_DESCRIPTOR* descriptor(const Buffer& b) {
  return reinterpret_cast<const STORAGE_PROTOCOL_DATA_DESCRIPTOR*>(b.bytes.get());
}

// Windows puts the descriptor's size into both fields, 8 + 40 = 48.
bool header_valid(const Buffer& b) {
  return descriptor(b)->Version == sizeof(STORAGE_PROTOCOL_DATA_DESCRIPTOR) &&
         descriptor(b)->Size == sizeof(STORAGE_PROTOCOL_DATA_DESCRIPTOR);
}

// True when `need` bytes at the returned data offset lie inside the buffer.
bool data_inside(const Buffer& b, uint64_t need) {
  // Widened to 64 bits so that a huge returned offset cannot wrap around and pass. For identify
  // the buffer is 8 + 40 + 4096 = 4144 bytes: offset 40 just fits, 41 does not.
  const uint64_t off = descriptor(b)->ProtocolSpecificData.ProtocolDataOffset;
  return kProtocolAt + off + need <= b.size;
}

// Call only after data_inside() has passed, since the offset comes from the reply.
const uint8_t* data_at(const Buffer& b) {
  return b.bytes.get() + kProtocolAt + descriptor(b)->ProtocolSpecificData.ProtocolDataOffset;
}

// One buffer serves as input and output. No OVERLAPPED is passed, so the handle must be opened for
// synchronous use, as create_nvme_handle() does.
bool send(HANDLE h, DWORD code, Buffer& b) {
  DWORD returned = 0;
  return DeviceIoControl(h, code, b.bytes.get(), static_cast<DWORD>(b.size), b.bytes.get(),
                         static_cast<DWORD>(b.size), &returned, nullptr) != FALSE;
}

}  // namespace

// out must have room for 4096 bytes and is written only on success.
ErrnoResult nvme_identify_controller(HANDLE h, void* out) {
  Buffer b(kProtocolAt + kDataOffset + 4096);
  if (!b.bytes) {
    spdlog::error("DeviceNVMeQueryProtocolDataTest: allocate buffer failed");
    return -kEnomem;
  }
  // Value 1 asks for the controller's structure; nvme_identify_namespace() passes 0 for a
  // namespace's and puts the namespace id in the sub value.
  fill_query(b, NVMeDataTypeIdentify, 1, 0, 4096);
  if (!send(h, IOCTL_STORAGE_QUERY_PROPERTY, b)) {
    spdlog::error("Identify Controller: DeviceIoControl failed: {}", GetLastError());
    return -kEinval;
  }
  if (!header_valid(b)) {
    spdlog::error("Get Identify Controller Data - data descriptor header not valid.");
    return -kEinval;
  }
  // The reply's offset and length are checked against the buffer before anything is read.
  if (descriptor(b)->ProtocolSpecificData.ProtocolDataLength < 4096 || !data_inside(b, 4096)) {
    spdlog::error("Get Identify Controller Data - ProtocolData Offset/Length not valid.");
    return -kEinval;
  }
  const uint8_t* d = data_at(b);
  // Bytes 0 and 516 hold the PCI vendor id and the number of namespaces. A zero in either marks a
  // reply that was not filled in, even though the request succeeded.
  if (le16(d) == 0 || le32(d + 516) == 0) {
    spdlog::error("Get Identify Controller Data not valid.");
    return -kEinval;
  }
  std::memcpy(out, d, 4096);
  return 0;
}

ErrnoResult nvme_identify_namespace(HANDLE h, uint32_t nsid, void* out) {
  Buffer b(kProtocolAt + kDataOffset + 4096);
  if (!b.bytes) {
    spdlog::error("DeviceNVMeQueryProtocolDataTest: allocate buffer failed");
    return -kEnomem;
  }
  fill_query(b, NVMeDataTypeIdentify, 0, nsid, 4096);
  if (!send(h, IOCTL_STORAGE_QUERY_PROPERTY, b)) {
    spdlog::error("Identify Namespace: DeviceIoControl failed");
    return -kEinval;
  }
  if (!header_valid(b)) {
    spdlog::error("Get Identify Namespace Data - data descriptor header not valid.");
    return -kEinval;
  }
  const auto& p = descriptor(b)->ProtocolSpecificData;
  if (p.ProtocolDataOffset > kDataOffset || p.ProtocolDataLength < 4096 || !data_inside(b, 4096)) {
    spdlog::error("Get Identify Namespace Data - ProtocolData Offset/Length not valid.");
    return -kEinval;
  }
  std::memcpy(out, data_at(b), 4096);
  return 0;
}

ErrnoResult nvme_get_smart_log(HANDLE h, void* out) {
  Buffer b(kProtocolAt + kDataOffset + 512);
  if (!b.bytes) {
    spdlog::error("DeviceNVMeQueryProtocolDataTest: allocate buffer failed");
    return -kEnomem;
  }
  // Log page 2 is the SMART / health page, which is 512 bytes long.
  fill_query(b, NVMeDataTypeLogPage, 2, 0, 512);
  if (!send(h, IOCTL_STORAGE_QUERY_PROPERTY, b)) {
    spdlog::error("Get SMART Data: DeviceIoControl failed: {}", GetLastError());
    return -kEinval;
  }
  if (!header_valid(b)) {
    spdlog::error("Get SMART Data - data descriptor header not valid.");
    return -kEinval;
  }
  if (!data_inside(b, 512)) {
    spdlog::error("Get SMART Data - ProtocolData Offset/Length not valid.");
    return -kEinval;
  }
  std::memcpy(out, data_at(b), 512);
  return 0;
}

// data works both ways: its value goes out as the sub value of the query and is replaced by the
// returned four bytes. dw0 receives the command's completion value. Both stay unchanged on
// failure.
ErrnoResult nvme_get_feature(HANDLE h, uint32_t feature, uint32_t& data, uint32_t& dw0) {
  Buffer b(kProtocolAt + kDataOffset + 4);
  if (!b.bytes) {
    spdlog::error("DeviceNVMeQueryProtocolDataTest: allocate buffer failed");
    return -kEnomem;
  }
  fill_query(b, NVMeDataTypeFeature, feature, data, 4);
  if (!send(h, IOCTL_STORAGE_QUERY_PROPERTY, b)) {
    spdlog::error("nvme_get_feature: DeviceIoControl failed: {}", GetLastError());
    return -kEio;
  }
  if (!header_valid(b)) {
    spdlog::error("nvme_get_featulre: Data descriptor header not valid.");
    return -kEinval;
  }
  const auto& p = descriptor(b)->ProtocolSpecificData;
  if (p.ProtocolDataOffset < kDataOffset || p.ProtocolDataLength < 4 || !data_inside(b, 4)) {
    spdlog::error(
        "nvme_get_featulre: ProtocolSpecificData got invalid NVME_CDW11_FEATURES data size and "
        "offset.");
    return -kEinval;
  }
  dw0 = p.FixedProtocolReturnData;
  data = le32(data_at(b));
  return 0;
}

// The feature number and its new value travel in the request record itself, as value and sub
// value.
ErrnoResult nvme_set_feature(HANDLE h, uint32_t feature, uint32_t cdw11) {
  constexpr size_t at = offsetof(STORAGE_PROPERTY_SET, AdditionalParameters);
  Buffer b(at + sizeof(STORAGE_PROTOCOL_SPECIFIC_DATA_EXT) + 4);
  if (!b.bytes) {
    spdlog::error("nvme_set_feature: failed to alloc buffer: {}", GetLastError());
    return -kEnomem;
  }
  auto* s = reinterpret_cast<STORAGE_PROPERTY_SET*>(b.bytes.get());
  s->PropertyId = StorageAdapterProtocolSpecificProperty;
  s->SetType = PropertyStandardSet;
  auto* p = reinterpret_cast<STORAGE_PROTOCOL_SPECIFIC_DATA_EXT*>(b.bytes.get() + at);
  p->ProtocolType = ProtocolTypeNvme;
  p->DataType = NVMeDataTypeFeature;
  p->ProtocolDataValue = feature;
  p->ProtocolDataSubValue = cdw11;
  p->ProtocolDataOffset = kDataOffset;
  p->ProtocolDataLength = 4;
  DWORD returned = 0;
  if (!DeviceIoControl(h, IOCTL_STORAGE_SET_PROPERTY, b.bytes.get(), static_cast<DWORD>(b.size),
                       b.bytes.get(), static_cast<DWORD>(b.size), &returned, nullptr)) {
    spdlog::error("nvme_set_feature: DeviceIoControl failed: {}", GetLastError());
    return -kEio;
  }
  // Checked after the request has succeeded, so -kEinval from here does not prove that the feature
  // was left unchanged.
  if (!header_valid(b)) {
    spdlog::error("nvme_set_featulre: Data descriptor header not valid.");
    return -kEinval;
  }
  return 0;
}

// Discards the contents of the whole device behind the handle, not of a chosen range.
ErrnoResult nvme_dealloc(HANDLE h) {
  auto* req = new (std::nothrow) DEVICE_MANAGE_DATA_SET_ATTRIBUTES{};
  if (!req) {
    spdlog::error("nvme_dealloc: failed to alloc buffer: {}", GetLastError());
    return -kEnomem;
  }
  // Takes ownership at once, so that each return below frees the request.
  std::unique_ptr<DEVICE_MANAGE_DATA_SET_ATTRIBUTES> owned(req);
  req->Size = sizeof(DEVICE_MANAGE_DATA_SET_ATTRIBUTES);
  req->Action = DeviceDsmAction_Trim;
  // The entire-range flag stands in for a list of ranges, so none follows the structure. The
  // second flag declares that no file system has the blocks allocated, which the caller has to
  // ensure.
  req->Flags = DEVICE_DSM_FLAG_ENTIRE_DATA_SET_RANGE | DEVICE_DSM_FLAG_TRIM_NOT_FS_ALLOCATED;
  DWORD returned = 0;
  if (!DeviceIoControl(h, IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES, req, sizeof(*req), nullptr, 0,
                       &returned, nullptr)) {
    spdlog::error("nvme_dealloc: DeviceIoControl failed");
    return -kEinval;
  }
  return 0;
}

namespace {

// Does not log, so that a caller can handle the open error quietly; open_nvme_path() adds the
// logging.
HANDLE create_nvme_handle(const std::string& path) {
  const w32::wstring wide = utf8_to_wide(path.c_str(), CP_UTF8);
  return CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

// The caller closes the returned handle. error must not be null, and it is written only when the
// open fails.
HANDLE open_nvme_path(const std::string& path, WinResult* error) {
  HANDLE h = create_nvme_handle(path);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    spdlog::error("Failed to CreateFile {}: {}", path, e);
    *error = win_result(e);
  }
  return h;
}

namespace {

// The open of a path operation: the handle, or INVALID_HANDLE_VALUE with *rc the open's failure
// as an errno-style number (the Windows error is logged by open_nvme_path).
HANDLE open_for_command(const std::string& path, ErrnoResult* rc) {
  WinResult open_error = 0;
  HANDLE h = open_nvme_path(path, &open_error);
  if (h == INVALID_HANDLE_VALUE) *rc = errno_result_of_windows(win_error_of(open_error));
  return h;
}

}  // namespace

// caps is untouched if the open fails and zeroed afterwards. If the namespace step fails, it
// already holds the controller's bits, so callers must look at the result first.
ErrnoResult zolva_os_nvme_identify(const std::string& path, uint64_t& caps) {
  ErrnoResult rc = 0;
  HANDLE h = open_for_command(path, &rc);
  if (h == INVALID_HANDLE_VALUE) return rc;
  caps = 0;
  std::unique_ptr<uint8_t[]> data(new uint8_t[4096]());
  rc = nvme_identify_controller(h, data.get());
  if (rc < 0) {
    spdlog::error("Failed to identify {}: {}", path, rc);
    CloseHandle(h);
    return rc;
  }
  // These are the optional admin and optional NVM command fields of the controller structure. An
  // oncs of 0x000D has bits 0, 2 and 3 set and gives compare, dataset_management and write_zeroes.
  const uint16_t oacs = le16(&data[256]), oncs = le16(&data[520]);
  if (oacs & (1u << 3)) caps |= ns_management;
  if (oncs & (1u << 2)) caps |= dataset_management;
  if (oncs & (1u << 3)) caps |= write_zeroes;
  if (oncs & 1u) caps |= compare;
  if (data[525] & 1u) caps |= volatile_write_cache;
  // Reuses the same 4096 bytes, so every controller field has to be read before this call.
  rc = nvme_identify_namespace(h, 1, data.get());
  if (rc < 0) {
    spdlog::error("Failed to identify {} ns: {}", path, rc);
    CloseHandle(h);
    return rc;
  }
  // The low three bits tell what deallocated blocks read as, and only 1 means zeros: 0x09 & 7 is 1
  // and sets the capability, 0x02 does not.
  if ((data[33] & 0x7) == 1) caps |= deallocate_reads_zero;
  CloseHandle(h);
  return 0;
}

// out needs 512 bytes and keeps its old contents on any failure.
ErrnoResult zolva_os_nvme_get_smart_log(const std::string& path, void* out) {
  ErrnoResult rc = 0;
  HANDLE h = open_for_command(path, &rc);
  if (h == INVALID_HANDLE_VALUE) return rc;
  uint8_t log[512];
  rc = nvme_get_smart_log(h, log);
  if (rc == 0) std::memcpy(out, log, sizeof(log));
  CloseHandle(h);
  return rc;
}

// Unlike the overload above, this one does not log a failed open. A nonzero open_error tells the
// caller that the device could not be opened; zero with a negative result means the command
// failed.
ErrnoResult zolva_os_nvme_get_smart_log(const std::string& path, void* out, DWORD& open_error) {
  open_error = 0;
  HANDLE h = create_nvme_handle(path);
  if (h == INVALID_HANDLE_VALUE) {
    open_error = GetLastError();
    return errno_result_of_windows(open_error);
  }
  uint8_t log[512];
  const ErrnoResult rc = nvme_get_smart_log(h, log);
  if (rc == 0) std::memcpy(out, log, sizeof(log));
  CloseHandle(h);
  return rc;
}

ErrnoResult zolva_os_nvme_get_feature(const std::string& path, bool& enabled) {
  ErrnoResult rc = 0;
  HANDLE h = open_for_command(path, &rc);
  if (h == INVALID_HANDLE_VALUE) return rc;
  uint32_t data = 0, dw0 = 0;
  rc = nvme_get_feature(h, kNvmeFeatureVolatileWriteCache, data, dw0);
  // The current setting is in the completion value, not in the returned data; enabled keeps its
  // old value on failure.
  if (rc == 0) enabled = dw0 != 0;
  CloseHandle(h);
  return rc;
}

ErrnoResult zolva_os_nvme_set_feature(const std::string& path, bool enable) {
  ErrnoResult rc = 0;
  HANDLE h = open_for_command(path, &rc);
  if (h == INVALID_HANDLE_VALUE) return rc;
  // The write cache is switched by bit 0 of the value, hence 1 or 0.
  rc = nvme_set_feature(h, kNvmeFeatureVolatileWriteCache, enable ? 1 : 0);
  CloseHandle(h);
  return rc;
}

// As with nvme_dealloc(), the whole device is discarded, so the path must name the intended drive.
ErrnoResult zolva_os_nvme_dealloc(const std::string& path) {
  ErrnoResult rc = 0;
  HANDLE h = open_for_command(path, &rc);
  if (h == INVALID_HANDLE_VALUE) return rc;
  rc = nvme_dealloc(h);
  CloseHandle(h);
  return rc;
}

}  // namespace zolva
