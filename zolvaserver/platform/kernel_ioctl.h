// The storage kernel driver's private control interface: the codes, their request and reply
// records (little-endian wire formats shared with the driver) and one operation per code.
//
// Every operation takes the shared driver handle and sends through KernelIoctl. Return values:
// 0 on success, -5 when the driver or the transport failed, -12 when a buffer cannot be
// allocated (and for a query whose reply has a zero capacity).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "w32/types.h"
#include "zolvaserver/platform/error_domain.h"
#include "zolvaserver/platform/zolva_handle.h"

namespace zolva {

// Private codes: FILE_DEVICE_CONTROLLER, METHOD_BUFFERED, FILE_ANY_ACCESS, function 0x900 + n.
constexpr uint32_t zolva_ioctl_code(uint32_t n) {
  return (4u << 16) | ((0x900u + n) << 2);
}

inline constexpr uint32_t IOCTL_GET_DMA_POOL = zolva_ioctl_code(0);              // 0x42400
inline constexpr uint32_t IOCTL_HOST_MEM_MAP = zolva_ioctl_code(1);              // 0x42404
inline constexpr uint32_t IOCTL_HOST_MEM_UNMAP = zolva_ioctl_code(2);            // 0x42408
inline constexpr uint32_t IOCTL_GET_PREALLOC_MEM = zolva_ioctl_code(3);          // 0x4240C
inline constexpr uint32_t IOCTL_PCI_NVME_QUERY_INFO = zolva_ioctl_code(4);       // 0x42410
inline constexpr uint32_t IOCTL_PCI_NVME_DEALLOC = zolva_ioctl_code(5);          // 0x42414
inline constexpr uint32_t IOCTL_PCI_NVME_RESET = zolva_ioctl_code(6);            // 0x42418
inline constexpr uint32_t IOCTL_ALLOC_ID = zolva_ioctl_code(7);                  // 0x4241C
inline constexpr uint32_t IOCTL_FREE_ID = zolva_ioctl_code(8);                   // 0x42420
inline constexpr uint32_t IOCTL_BLK_CREATE = zolva_ioctl_code(9);                // 0x42424
inline constexpr uint32_t IOCTL_BLK_DESTROY = zolva_ioctl_code(10);              // 0x42428
inline constexpr uint32_t IOCTL_BLK_RESET = zolva_ioctl_code(11);                // 0x4242C
inline constexpr uint32_t IOCTL_DG_CREATE = zolva_ioctl_code(12);                // 0x42430
inline constexpr uint32_t IOCTL_DG_DESTROY = zolva_ioctl_code(13);               // 0x42434
inline constexpr uint32_t IOCTL_VD_CREATE = zolva_ioctl_code(14);                // 0x42438
inline constexpr uint32_t IOCTL_VD_DESTROY = zolva_ioctl_code(15);               // 0x4243C
inline constexpr uint32_t IOCTL_VD_RESUME = zolva_ioctl_code(17);                // 0x42444
inline constexpr uint32_t IOCTL_GET_CPU_NR = zolva_ioctl_code(19);               // 0x4244C
inline constexpr uint32_t IOCTL_DG_RESET = zolva_ioctl_code(21);                 // 0x42454
inline constexpr uint32_t IOCTL_DBLFW_SETUP = zolva_ioctl_code(22);              // 0x42458
inline constexpr uint32_t IOCTL_DBLFW_CLEAR = zolva_ioctl_code(23);              // 0x4245C
inline constexpr uint32_t IOCTL_GET_VERSION = zolva_ioctl_code(24);              // 0x42460
inline constexpr uint32_t IOCTL_FORCEKMEM_SET = zolva_ioctl_code(25);            // 0x42464
inline constexpr uint32_t IOCTL_PCI_INTERNAL_IO = zolva_ioctl_code(27);          // 0x4246C
inline constexpr uint32_t IOCTL_SED_SECURITY_SEND = zolva_ioctl_code(29);        // 0x42474
inline constexpr uint32_t IOCTL_SED_SECURITY_RECV = zolva_ioctl_code(30);        // 0x42478
inline constexpr uint32_t IOCTL_PD_DGID_SET = zolva_ioctl_code(31);              // 0x4247C
inline constexpr uint32_t IOCTL_PCI_NVME_CTRLER_DISABLE = zolva_ioctl_code(32);  // 0x42480
// The Windows storage code that carries the drive-group and virtual-drive requests.
inline constexpr uint32_t IOCTL_MINIPORT_PROCESS_SERVICE_IRP = 0x4D038;

static_assert(IOCTL_GET_DMA_POOL == 0x42400 && IOCTL_PCI_NVME_CTRLER_DISABLE == 0x42480);
static_assert(IOCTL_SED_SECURITY_SEND == 0x42474 && IOCTL_SED_SECURITY_RECV == 0x42478);
static_assert(IOCTL_PD_DGID_SET == 0x4247C && IOCTL_DG_RESET == 0x42454);

// Interface class of the driver's control device.
inline constexpr w32::GUID GUID_DEVINTERFACE_ZOLVA = {
    0x952826E2, 0xF467, 0x4F78, {0xBB, 0x22, 0xA3, 0xEF, 0xC8, 0x6C, 0x4A, 0x1D}};

inline constexpr size_t kDmaPoolInfoSize = 4264;        // layout: the DMA space
inline constexpr size_t kPreallocMemTableSize = 43840;  // layout: the DMA space
inline constexpr size_t kNqnFieldSize = 223;
inline constexpr size_t kServiceIrpHeaderSize = 8;
inline constexpr size_t kServiceIrpOverhead = 16;  // header + 8 reserved bytes behind the payload
inline constexpr size_t kVersionTextSize = 64;
inline constexpr size_t kPdDgidSetSize = 228;

#pragma pack(push, 1)

// Header of a ServiceIrpRequest; the payload follows, then 8 reserved bytes.
struct ServiceIrpHeader {
  uint32_t code;            // private control code
  uint32_t payload_length;  // bytes
};
static_assert(sizeof(ServiceIrpHeader) == kServiceIrpHeaderSize);

struct DgCreatePayload {
  uint64_t size_blocks;  // 4096-byte blocks
  uint32_t dg_id;
  uint32_t reserved;
};
static_assert(sizeof(DgCreatePayload) == 16);

struct VdResumePayload {
  uint32_t vd_key;      // dg_id << 16 | vd_id
  uint32_t state_flag;  // 1 when the group is optimal or initialising
};
static_assert(sizeof(VdResumePayload) == 8);

struct VdCreatePayload {
  uint64_t offset_blocks;  // in the drive group, 4096-byte blocks
  uint64_t length_blocks;
  uint32_t dg_id;
  uint32_t vd_id;
  uint32_t dg_online;  // 1: DGS_OPTIMAL, DGS_INIT or DGS_RESYNC
  uint32_t max_transfer_kib;
  uint32_t parity_data_minus_one;  // RAID5/RAID6: data members - 1; else 0
  uint8_t reserved1[32];
  char nqn[223];   // zero-terminated
  char model[40];  // space-padded
  char serial[20];
  char firmware[8];
  uint8_t nguid[16];
  uint8_t eui64[8];
  uint8_t mdts;       // floor(log2(max_transfer_kib)) - 2, clamped to 5..9
  uint8_t redundant;  // 1 unless RAID0
  uint8_t zero;
  uint8_t no_forced_dblfwd;  // 1 when no member has doorbell forwarding forced
  uint8_t reserved2[5];
};
static_assert(sizeof(VdCreatePayload) == 392);
static_assert(offsetof(VdCreatePayload, reserved1) == 36);
static_assert(offsetof(VdCreatePayload, nqn) == 68);
static_assert(offsetof(VdCreatePayload, model) == 291);
static_assert(offsetof(VdCreatePayload, serial) == 331);
static_assert(offsetof(VdCreatePayload, firmware) == 351);
static_assert(offsetof(VdCreatePayload, nguid) == 359);
static_assert(offsetof(VdCreatePayload, eui64) == 375);
static_assert(offsetof(VdCreatePayload, mdts) == 383);
static_assert(offsetof(VdCreatePayload, no_forced_dblfwd) == 386);

// Input and output of IOCTL_PCI_NVME_QUERY_INFO; the caller zeroes it and sets `nqn`.
struct NvmeQueryInfo {
  uint64_t reg_phys;  // register space; doorbells start 4096 bytes above it
  uint8_t unused1[8];
  uint64_t capacity_sectors;  // 512-byte sectors; 0 = failure
  uint32_t instance;
  uint32_t nrq;        // I/O queue pairs
  uint16_t db_stride;  // bytes
  uint16_t forced_dblfwd;
  uint16_t qlen;  // power of two
  uint16_t mdts;  // memory pages
  uint16_t lba_shift;
  uint16_t mpsmin;
  uint8_t unused2[32];
  char nqn[223];  // request, zero-terminated
  char model[40];
  uint8_t unused3[29];
  uint32_t timeout_ms;
  uint32_t nsid;
  uint8_t unused4[8];
};
static_assert(sizeof(NvmeQueryInfo) == 384);

// Why the driver cannot be asked about the controller of `nqn` (the service's text of it),
// empty when it can: the request holds at most 222 bytes and its terminating zero, and an NQN
// read with bytes that are no text (each shown as U+FFFD) is not the NQN the driver knows.
std::string nqn_unfit_for_query(const std::string& nqn);
static_assert(offsetof(NvmeQueryInfo, capacity_sectors) == 16);
static_assert(offsetof(NvmeQueryInfo, instance) == 24);
static_assert(offsetof(NvmeQueryInfo, db_stride) == 32);
static_assert(offsetof(NvmeQueryInfo, lba_shift) == 40);
static_assert(offsetof(NvmeQueryInfo, mpsmin) == 42);
static_assert(offsetof(NvmeQueryInfo, nqn) == 76);
static_assert(offsetof(NvmeQueryInfo, model) == 299);
static_assert(offsetof(NvmeQueryInfo, timeout_ms) == 368);
static_assert(offsetof(NvmeQueryInfo, nsid) == 372);

// Input and output of IOCTL_BLK_CREATE.
struct BlkCreateRequest {
  uint32_t instance;         // reply
  uint32_t queue_count;      // request: 65
  char path[256];            // device-interface path, UTF-8; emptied before sending
  w32::WCHAR pdo_name[256];  // UTF-16, zero-terminated
};
static_assert(sizeof(BlkCreateRequest) == 776);
static_assert(offsetof(BlkCreateRequest, path) == 8);
static_assert(offsetof(BlkCreateRequest, pdo_name) == 264);

struct HostMemRequest {
  uint64_t physical;
  uint64_t mapped;  // reply of a map; the mapped address for an unmap
  uint64_t length;
};
static_assert(sizeof(HostMemRequest) == 24);

// Header of IOCTL_PCI_INTERNAL_IO; a write's data follows it.
struct InternalIoRequest {
  uint32_t pd_id;
  uint32_t instance;
  uint32_t type;  // kInternalIoRead, kInternalIoWrite, kInternalIoNoData
  uint32_t reserved;
  uint64_t buffer;  // address of the caller's buffer
  uint64_t offset;  // bytes on the drive
  uint64_t length;  // bytes
};
static_assert(sizeof(InternalIoRequest) == 40);
inline constexpr uint32_t kInternalIoRead = 0;
inline constexpr uint32_t kInternalIoWrite = 1;
inline constexpr uint32_t kInternalIoNoData = 2;

struct PdDgidSetRequest {
  char nqn[224];
  uint32_t dg_id;
};
static_assert(sizeof(PdDgidSetRequest) == kPdDgidSetSize);

#pragma pack(pop)

// Fills the PDO-name field of the request from its device path (NVMe discovery code).
ErrnoResult get_pdo_name(BlkCreateRequest* request);

// Finds the driver's control interface and opens it for overlapped I/O; empty when none opens.
std::shared_ptr<ZolvaHandle> OpenKernelInterface();

// The one transport: issues `code` overlapped and waits for its end. True on success.
bool KernelIoctl(w32::HANDLE os_handle, uint32_t code, void* in, uint32_t in_len, void* out,
                 uint32_t out_len, uint32_t* returned);

using KernelHandle = std::shared_ptr<ZolvaHandle>;

// `buffer`: kDmaPoolInfoSize and kPreallocMemTableSize bytes.
ErrnoResult ioctl_get_dma_pool(const KernelHandle& h, void* buffer);
ErrnoResult ioctl_get_prealloc_mem(const KernelHandle& h, void* buffer);
uint64_t ioctl_host_mem_map(const KernelHandle& h, uint64_t physical, uint64_t length);
void ioctl_host_mem_unmap(const KernelHandle& h, uint64_t physical, uint64_t mapped,
                          uint64_t length);
ErrnoResult ioctl_pci_nvme_query_info(const KernelHandle& h, NvmeQueryInfo* info);
ErrnoResult ioctl_pci_nvme_dealloc(const KernelHandle& h, uint32_t instance);
ErrnoResult ioctl_pci_nvme_reset(const KernelHandle& h, uint32_t dg_id, uint32_t instance);
ErrnoResult ioctl_alloc_id(const KernelHandle& h);  // the instance, or -5
ErrnoResult ioctl_free_id(const KernelHandle& h, uint32_t instance);
ErrnoResult ioctl_blk_create(const KernelHandle& h, BlkCreateRequest* request);
ErrnoResult ioctl_blk_destroy(const KernelHandle& h, uint32_t instance);
ErrnoResult ioctl_blk_reset(const KernelHandle& h, uint32_t dg_id, uint32_t instance);
ErrnoResult ioctl_dg_create(const KernelHandle& h, const DgCreatePayload& payload);
ErrnoResult ioctl_dg_destroy(const KernelHandle& h, uint32_t dg_id);
ErrnoResult ioctl_dg_reset(const KernelHandle& h, uint32_t dg_id);
ErrnoResult ioctl_vd_create(const KernelHandle& h, const VdCreatePayload& payload);
ErrnoResult ioctl_vd_destroy(const KernelHandle& h, uint32_t vd_key);
ErrnoResult ioctl_vd_resume(const KernelHandle& h, const VdResumePayload& payload);
ErrnoResult ioctl_get_cpu_nr(const KernelHandle& h);  // the count, or -5
ErrnoResult ioctl_dblfw_setup(const KernelHandle& h, uint32_t instance, uint32_t queue_count,
                              uint32_t dg_id);
ErrnoResult ioctl_dblfw_clear(const KernelHandle& h, uint32_t instance);
ErrnoResult ioctl_get_version(const KernelHandle& h, std::string& text);
ErrnoResult ioctl_forcekmem_set(const KernelHandle& h, const std::string& nqn);
ErrnoResult ioctl_pci_internal_io(const KernelHandle& h, const InternalIoRequest& request);
ErrnoResult ioctl_pd_dgid_set(const KernelHandle& h, const std::string& nqn, uint32_t dg_id);
ErrnoResult ioctl_pci_nvme_ctrler_disable(const KernelHandle& h, uint32_t instance);

// Not supported on this platform: -130.
ErrnoResult remove_stripe_cache_os(const std::string& target);
// Every BAR1 operation; not supported on this platform: -1 (BAR1 support stays disabled).
ErrnoResult bar1_pin_os();

}  // namespace zolva
