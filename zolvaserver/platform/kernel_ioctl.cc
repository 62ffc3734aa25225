/*
 * Turns operations on the storage driver into device control requests and their outcome into a
 * return code. Requests go through send, which unwraps the shared handle and calls KernelIoctl,
 * where the calling thread blocks until the driver has finished. Above send sit two packers:
 * send_words for short lists of integers, and service_request, which wraps drive-group and
 * virtual-drive payloads in the miniport service code. No state is kept between calls except the
 * driver handle, which the caller holds.
 */
#include "zolvaserver/platform/kernel_ioctl.h"

#include <spdlog/spdlog.h>

#include <cstring>
#include <new>
#include <vector>

#include "w32/device_io.h"
#include "w32/files.h"
#include "zolvaserver/platform/error_domain.h"

namespace zolva {

// Runs when the last shared owner lets go. Null and INVALID_HANDLE_VALUE both mean there is
// nothing to close, the latter being what CreateFile returns on failure.
ZolvaWinHandle::~ZolvaWinHandle() {
  if (handle_ && handle_ != w32::INVALID_HANDLE_VALUE) w32::CloseHandle(handle_);
}

bool KernelIoctl(w32::HANDLE os_handle, uint32_t code, void* in, uint32_t in_len, void* out,
                 uint32_t out_len, uint32_t* returned) {
  // The driver may still use this stack record after DeviceIoControl returns, so the function must
  // not leave while a request is pending. The event belongs to this call alone, which keeps
  // parallel requests on one handle from waking each other.
  w32::OVERLAPPED ov{};
  ov.hEvent = w32::CreateEventW(nullptr, w32::FALSE, w32::FALSE, nullptr);
  bool ok = false;
  w32::DWORD bytes = 0;  // DWORD is unsigned long on Windows, not uint32_t
  if (w32::DeviceIoControl(os_handle, code, in, in_len, out, out_len, &bytes, &ov)) {
    ok = true;
  } else {
    // Taken at once, before logging or another system call can overwrite it.
    const w32::DWORD error = w32::GetLastError();
    // Pending is no failure: on an overlapped handle it means the driver will finish later. The
    // TRUE below makes GetOverlappedResult wait for that end and report the final status.
    if (error == w32::ERROR_IO_PENDING) {
      w32::DWORD transferred = 0;
      if (w32::GetOverlappedResult(os_handle, &ov, &transferred, w32::TRUE)) {
        ok = true;
      } else {
        spdlog::error("[{}] GetOverlappedResult failed, error{}", code, w32::GetLastError());
      }
    } else {
      spdlog::error("[{}]DeviceIoControl failed, error{}", code, error);
    }
  }
  if (returned != nullptr) *returned = static_cast<uint32_t>(bytes);
  if (ov.hEvent) w32::CloseHandle(ov.hEvent);
  return ok;
}

namespace {

// An empty handle becomes a null one, so the request fails in DeviceIoControl and the caller gets
// an ordinary error instead of a null dereference.
w32::HANDLE os(const KernelHandle& h) {
  return h ? h->native_handle() : nullptr;
}

// Drops the byte count, so callers learn only whether the request succeeded.
bool send(const KernelHandle& h, uint32_t code, void* in, uint32_t in_len, void* out,
          uint32_t out_len) {
  uint32_t returned = 0;
  return KernelIoctl(os(h), code, in, in_len, out, out_len, &returned);
}

// A direct request of consecutive u32 values; -5 with `message` logged on failure.
ErrnoResult send_words(const KernelHandle& h, uint32_t code, std::initializer_list<uint32_t> words,
                       const char* message) {
  // Room for three words, the longest list passed in this code (ioctl_dblfw_setup); a longer list
  // needs a larger array. Only the words given are sent, so {dg_id, instance} goes out as 8 bytes.
  uint32_t buf[3] = {};
  uint32_t n = 0;
  for (uint32_t w : words) buf[n++] = w;
  if (!send(h, code, buf, n * 4, nullptr, 0)) {
    spdlog::error(fmt::runtime(message), w32::GetLastError());
    return -kEio;
  }
  return 0;
}

// Wraps a payload in the miniport service request.
ErrnoResult service_request(const KernelHandle& h, uint32_t code, const void* payload, uint32_t len,
                            const char* message) {
  // Header, payload and 8 reserved bytes: a 4-byte dg_id makes 8 + 4 + 8 = 20, and a
  // VdCreatePayload 392 + 16 = 408.
  const uint32_t total = static_cast<uint32_t>(kServiceIrpOverhead) + len;
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[total]);
  if (!buf) {
    spdlog::error("Failed to alloc buffer");
    return -kEnomem;
  }
  // The copies below do not reach the reserved tail, so this keeps old heap contents from being
  // sent in it.
  std::memset(buf.get(), 0, total);
  ServiceIrpHeader head{code, len};
  std::memcpy(buf.get(), &head, sizeof head);
  std::memcpy(buf.get() + sizeof head, payload, len);
  // One buffer serves as input and output. Whatever the driver writes back is discarded with it;
  // only success or failure is passed on.
  const bool ok = send(h, IOCTL_MINIPORT_PROCESS_SERVICE_IRP, buf.get(), total, buf.get(), total);
  buf.reset();
  if (!ok) {
    spdlog::error(fmt::runtime(message), w32::GetLastError());
    return -kEio;
  }
  return 0;
}

}  // namespace

// The length is fixed here and not checked against the caller's buffer, which must hold all 4264
// bytes.
ErrnoResult ioctl_get_dma_pool(const KernelHandle& h, void* buffer) {
  if (!send(h, IOCTL_GET_DMA_POOL, nullptr, 0, buffer, kDmaPoolInfoSize)) {
    spdlog::error("Failed to get DMA pool\n");
    return -kEio;
  }
  return 0;
}

ErrnoResult ioctl_get_prealloc_mem(const KernelHandle& h, void* buffer) {
  if (!send(h, IOCTL_GET_PREALLOC_MEM, nullptr, 0, buffer, kPreallocMemTableSize)) {
    spdlog::error("Failed to get prealloc memory\n");
    return -kEio;
  }
  return 0;
}

// The record goes both ways: the driver's reply overwrites it and the address is read from mapped.
// With no error code to return, 0 means failure.
uint64_t ioctl_host_mem_map(const KernelHandle& h, uint64_t physical, uint64_t length) {
  HostMemRequest req{physical, 0, length};
  if (!send(h, IOCTL_HOST_MEM_MAP, &req, sizeof req, &req, sizeof req)) return 0;
  return req.mapped;
}

// Returns nothing, so a failure shows only in the log of KernelIoctl.
void ioctl_host_mem_unmap(const KernelHandle& h, uint64_t physical, uint64_t mapped,
                          uint64_t length) {
  HostMemRequest req{physical, mapped, length};
  send(h, IOCTL_HOST_MEM_UNMAP, &req, sizeof req, nullptr, 0);
}

ErrnoResult ioctl_pci_nvme_query_info(const KernelHandle& h, NvmeQueryInfo* info) {
  if (!send(h, IOCTL_PCI_NVME_QUERY_INFO, info, sizeof *info, info, sizeof *info)) return -kEio;
  // The transport worked but the reply describes no usable drive, hence a code other than the -5
  // above.
  if (info->capacity_sectors == 0) return -kEnomem;
  return 0;
}

ErrnoResult ioctl_pci_nvme_dealloc(const KernelHandle& h, uint32_t instance) {
  return send_words(h, IOCTL_PCI_NVME_DEALLOC, {instance}, "IOCTL_PCI_NVME_DEALLOC with error {}");
}

ErrnoResult ioctl_pci_nvme_reset(const KernelHandle& h, uint32_t dg_id, uint32_t instance) {
  return send_words(h, IOCTL_PCI_NVME_RESET, {dg_id, instance},
                    "IOCTL_PCI_NVME_RESET with error {}");
}

ErrnoResult ioctl_alloc_id(const KernelHandle& h) {
  uint32_t id = 0;
  if (!send(h, IOCTL_ALLOC_ID, nullptr, 0, &id, sizeof id)) {
    spdlog::error("Failed to alloc ID");
    return -kEio;
  }
  // The ID shares the return value with the error codes, so callers must test for a negative
  // result; a positive one is not an error.
  return static_cast<int>(id);
}

ErrnoResult ioctl_free_id(const KernelHandle& h, uint32_t instance) {
  if (!send(h, IOCTL_FREE_ID, &instance, sizeof instance, nullptr, 0)) {
    spdlog::error("Failed to free ID");
    return -kEio;
  }
  return 0;
}

// The order matters: get_pdo_name needs the device path, and only afterwards may the path be
// emptied. On success the driver's reply, including the instance, is in the same record.
ErrnoResult ioctl_blk_create(const KernelHandle& h, BlkCreateRequest* request) {
  // Kept for the error message before the request is handed on. The bounded length stops at 256
  // bytes if the path has no terminator.
  const std::string path(request->path, strnlen(request->path, sizeof request->path));
  ErrnoResult rc = get_pdo_name(request);
  if (rc < 0) {
    spdlog::error("Failed to get PDO name of {}", path);
    return rc;
  }
  // Clearing the first byte is enough to make it an empty C string.
  request->path[0] = 0;
  if (!send(h, IOCTL_BLK_CREATE, request, sizeof *request, request, sizeof *request)) {
    spdlog::error("IOCTL_BLK_CREATE with error {}", w32::GetLastError());
    return -kEio;
  }
  return 0;
}

ErrnoResult ioctl_blk_destroy(const KernelHandle& h, uint32_t instance) {
  return send_words(h, IOCTL_BLK_DESTROY, {instance}, "IOCTL_BLK_DESTROY with error {}");
}

ErrnoResult ioctl_blk_reset(const KernelHandle& h, uint32_t dg_id, uint32_t instance) {
  return send_words(h, IOCTL_BLK_RESET, {dg_id, instance}, "IOCTL_BLK_RESET with error {}");
}

// The packed record is copied byte for byte behind the header, so changing its layout changes what
// the driver receives.
ErrnoResult ioctl_dg_create(const KernelHandle& h, const DgCreatePayload& payload) {
  return service_request(h, IOCTL_DG_CREATE, &payload, sizeof payload,
                         "IOCTL_DG_CREATE with error {}");
}

ErrnoResult ioctl_dg_destroy(const KernelHandle& h, uint32_t dg_id) {
  return service_request(h, IOCTL_DG_DESTROY, &dg_id, sizeof dg_id,
                         "IOCTL_DG_DESTROY with error {}");
}

ErrnoResult ioctl_dg_reset(const KernelHandle& h, uint32_t dg_id) {
  return service_request(h, IOCTL_DG_RESET, &dg_id, sizeof dg_id, "IOCTL_DG_RESET with error {}");
}

ErrnoResult ioctl_vd_create(const KernelHandle& h, const VdCreatePayload& payload) {
  return service_request(h, IOCTL_VD_CREATE, &payload, sizeof payload,
                         "IOCTL_VD_CREATE with error {}");
}

ErrnoResult ioctl_vd_destroy(const KernelHandle& h, uint32_t vd_key) {
  return service_request(h, IOCTL_VD_DESTROY, &vd_key, sizeof vd_key,
                         "IOCTL_VD_DESTROY with error {}");
}

ErrnoResult ioctl_vd_resume(const KernelHandle& h, const VdResumePayload& payload) {
  return service_request(h, IOCTL_VD_RESUME, &payload, sizeof payload,
                         "IOCTL_VD_RESUME with error {}");
}

ErrnoResult ioctl_get_cpu_nr(const KernelHandle& h) {
  uint32_t n = 0;
  if (!send(h, IOCTL_GET_CPU_NR, nullptr, 0, &n, sizeof n)) {
    spdlog::error("Failed to get cpu nr\n");
    return -kEio;
  }
  return static_cast<int>(n);
}

// Here the instance goes first and dg_id last, whereas the two reset requests put dg_id first. The
// driver sees bare integers, so a swap would go unnoticed by the compiler.
ErrnoResult ioctl_dblfw_setup(const KernelHandle& h, uint32_t instance, uint32_t queue_count,
                              uint32_t dg_id) {
  return send_words(h, IOCTL_DBLFW_SETUP, {instance, queue_count, dg_id},
                    "IOCTL_DBLFW_SETUP with error {}");
}

ErrnoResult ioctl_dblfw_clear(const KernelHandle& h, uint32_t instance) {
  return send_words(h, IOCTL_DBLFW_CLEAR, {instance}, "IOCTL_DBLFW_CLEAR with error {}");
}

ErrnoResult ioctl_get_version(const KernelHandle& h, std::string& text) {
  char buf[kVersionTextSize] = {};
  if (!send(h, IOCTL_GET_VERSION, nullptr, 0, buf, sizeof buf)) {
    spdlog::error("IOCTL_GET_VERSION with error {}", w32::GetLastError());
    return -kEio;
  }
  // The bounded length copes with a reply that fills all 64 bytes without a terminator. On failure
  // text keeps its old value.
  text.assign(buf, strnlen(buf, sizeof buf));
  return 0;
}

ErrnoResult ioctl_forcekmem_set(const KernelHandle& h, const std::string& nqn) {
  // Zero-filled, so a shorter NQN is terminated and padded, and the whole field is sent. With 223
  // bytes, the longest NQN accepted is 222.
  char buf[kNqnFieldSize] = {};
  if (nqn.size() >= sizeof buf) {  // never cut an NQN silently
    spdlog::error("IOCTL_FORCEKMEM_SET with error {}", w32::ERROR_INVALID_PARAMETER);
    return -kEio;
  }
  std::memcpy(buf, nqn.data(), nqn.size());
  if (!send(h, IOCTL_FORCEKMEM_SET, buf, sizeof buf, nullptr, 0)) {
    spdlog::error("IOCTL_FORCEKMEM_SET with error {}", w32::GetLastError());
    return -kEio;
  }
  return 0;
}

ErrnoResult ioctl_pci_internal_io(const KernelHandle& h, const InternalIoRequest& request) {
  const bool write = request.type == kInternalIoWrite;
  // Only a write carries data behind the 40-byte header: writing 4096 bytes sends 4136, while a
  // read or a request without data sends 40. The sum is kept in 64 bits so that it can be compared
  // before it is narrowed.
  const uint64_t total = sizeof request + (write ? request.length : 0);
  if (total > UINT32_MAX) {
    spdlog::error("IOCTL_PCI_INTERNAL_IO with error {}", w32::ERROR_INVALID_PARAMETER);
    return -kEio;
  }
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[total]);
  if (!buf) {
    spdlog::error("Failed to alloc buffer");
    return -kEnomem;
  }
  std::memcpy(buf.get(), &request, sizeof request);
  // The field holds an address in this process, so the caller's memory must stay valid until the
  // call returns.
  auto* data = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(request.buffer));
  if (write && request.length) std::memcpy(buf.get() + sizeof request, data, request.length);
  const bool read = request.type == kInternalIoRead;
  // A read delivers straight into the caller's buffer; other types pass no output at all.
  const bool ok = send(h, IOCTL_PCI_INTERNAL_IO, buf.get(), static_cast<uint32_t>(total),
                       read ? data : nullptr, read ? static_cast<uint32_t>(request.length) : 0);
  buf.reset();
  if (!ok) {
    spdlog::error("IOCTL_PCI_INTERNAL_IO with error {}", w32::GetLastError());
    return -kEio;
  }
  return 0;
}

// This field is 224 bytes, so an NQN of 223 still fits, one more than ioctl_forcekmem_set takes.
ErrnoResult ioctl_pd_dgid_set(const KernelHandle& h, const std::string& nqn, uint32_t dg_id) {
  PdDgidSetRequest req{};
  if (nqn.size() >= sizeof req.nqn) {
    spdlog::error("IOCTL_PD_DGID_SET with error {}", w32::ERROR_INVALID_PARAMETER);
    return -kEio;
  }
  std::memcpy(req.nqn, nqn.data(), nqn.size());
  req.dg_id = dg_id;
  if (!send(h, IOCTL_PD_DGID_SET, &req, sizeof req, nullptr, 0)) {
    spdlog::error("IOCTL_PD_DGID_SET with error {}", w32::GetLastError());
    return -kEio;
  }
  return 0;
}

ErrnoResult ioctl_pci_nvme_ctrler_disable(const KernelHandle& h, uint32_t instance) {
  return send_words(h, IOCTL_PCI_NVME_CTRLER_DISABLE, {instance},
                    "IOCTL_PCI_NVME_CTRLER_DISABLE with error {}");
}

ErrnoResult remove_stripe_cache_os(const std::string&) {
  return -kEnotsupPlatform;
}
ErrnoResult bar1_pin_os() {
  return -kEperm;
}

// Length is tested first, so an NQN that is both too long and damaged is reported only as too
// long.
std::string nqn_unfit_for_query(const std::string& nqn) {
  constexpr size_t kMost = sizeof(NvmeQueryInfo::nqn) - 1;
  if (nqn.size() > kMost)
    return "NQN is " + std::to_string(nqn.size()) + " bytes long (the driver takes at most " +
           std::to_string(kMost) + ")";
  // These three bytes are U+FFFD in UTF-8. The offset counts bytes from 0, so "nqn." followed by
  // the character reports 4.
  if (const size_t at = nqn.find("\xEF\xBF\xBD"); at != std::string::npos)
    return "NQN has a byte that is no text at offset " + std::to_string(at);
  return "";
}

}  // namespace zolva
