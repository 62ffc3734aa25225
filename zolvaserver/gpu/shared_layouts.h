// Byte layouts of the memory the service shares with the kernel driver and the GPU kernels:
// the DMA pool description, the preallocated-memory table, the IPC page and the NVMe
// queue-pair table. All little-endian; offsets are in bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zolva {

// ---- DmaPoolInfo: reply of the driver's DMA pool query (copied whole to device `dma_pool`).
namespace pool {
constexpr std::size_t kSize = 4264;
constexpr unsigned kMaxNodes = 128;
constexpr std::size_t kCount = 0;           // u32 number of nodes
constexpr std::size_t kPageCountA = 4;      // u32, kernel-pool table = (kKernPages - a) pages
constexpr std::size_t kPageCountB = 8;      // u32, GPU-pool table = (kGpuPages - b) pages
constexpr std::size_t kKernPages = 12;      // u32 pages (4096 bytes) of one kernel-pool node
constexpr std::size_t kGpuPages = 16;       // u32 pages of one GPU-pool node
constexpr std::size_t kNodeIds = 36;        // u8[128]
constexpr std::size_t kKernPhys = 168;      // u64[128] by node id
constexpr std::size_t kGpuPhys = 1192;      // u64[128]
constexpr std::size_t kKernTblPhys = 2216;  // u64[128] page-address table of each kernel node
constexpr std::size_t kGpuTblPhys = 3240;   // u64[128]
}  // namespace pool

// Address-offset table `addr_offs`: 512 x i64; -1 marks an entry not in use.
namespace offs {
constexpr std::size_t kEntries = 512;
constexpr std::size_t kSize = kEntries * 8;
constexpr unsigned kKernDevice = 0;   // + node id: device - physical of the kernel node
constexpr unsigned kKernHost = 128;   // host - physical of the kernel node
constexpr unsigned kGpuDevice = 256;  // device - physical of the GPU node
constexpr unsigned kGpuHost = 384;    // host - physical of the GPU node
}  // namespace offs

// ---- PreallocMemTable: 5480 physical addresses; the host queue-memory table uses the same
// index rule for its first 5221 entries.
namespace prealloc {
constexpr std::size_t kEntries = 5480;
constexpr std::size_t kSize = kEntries * 8;
constexpr std::size_t kHostEntries = 5221;
constexpr std::size_t kIpcPage = 0;
constexpr std::size_t kDgSq = 1;           // + 128 g + q - 1, 65536 bytes
constexpr std::size_t kDgCq = 513;         // + 128 g + q - 1, 16384 bytes
constexpr std::size_t kPdSq = 1025;        // + 65 i + q - 1, 32768 bytes
constexpr std::size_t kPdCq = 3105;        // + 65 i + q - 1, 8192 bytes
constexpr std::size_t kPdDoorbell = 5185;  // + i, 4096 bytes
constexpr std::size_t kDgDoorbell = 5217;  // + g, 4096 bytes
constexpr std::uint64_t kIpcPageBytes = 4096;
constexpr std::uint64_t kDgSqBytes = 65536;
constexpr std::uint64_t kDgCqBytes = 16384;
constexpr std::uint64_t kPdSqBytes = 32768;
constexpr std::uint64_t kPdCqBytes = 8192;
constexpr std::uint64_t kDoorbellBytes = 4096;
constexpr unsigned kDgQueues = 512;   // 4 groups x 128
constexpr unsigned kPdQueues = 2080;  // 32 instances x 65
constexpr unsigned kDoorbells = 36;
// Bytes of the memory entry k describes (k < kHostEntries).
constexpr std::uint64_t entry_bytes(std::size_t k) {
  if (k == kIpcPage) return kIpcPageBytes;
  if (k < kDgCq) return kDgSqBytes;
  if (k < kPdSq) return kDgCqBytes;
  if (k < kPdCq) return kPdSqBytes;
  if (k < kPdDoorbell) return kPdCqBytes;
  return kDoorbellBytes;
}
}  // namespace prealloc

// ---- IPCPage: 4096 bytes at host entry 0.
namespace ipc {
constexpr std::size_t kSize = 4096;
constexpr std::size_t kDgRecordBytes = 288;
constexpr std::size_t kCurrentDgTable = 0;         // 4 x 288, the layout the kernels run
constexpr std::size_t kPendingDgTable = 1152;      // 4 x 288, the next layout
constexpr std::size_t kDgMembers = 4;              // u8 within a record: member count
constexpr std::size_t kDgCcRunning = 5;            // u8 within a record
constexpr std::size_t kRequestedVersion = 2304;    // u64
constexpr std::size_t kAppliedVersion = 2312;      // u64
constexpr std::size_t kPdState = 2320;             // u32[32]
constexpr std::size_t kPdRebuildPos = 2448;        // u64[32]
constexpr std::size_t kRebuildInstances = 2704;    // u8[32]
constexpr std::size_t kOpCurrent = 2736;           // u64
constexpr std::size_t kOpEnd = 2744;               // u64
constexpr std::size_t kOpDg = 2752;                // i16, -1 none
constexpr std::size_t kCcEventsWaiting = 2754;     // u16
constexpr std::size_t kRebuildCount = 2756;        // i32
constexpr std::size_t kPrimaryHeartbeat = 2760;    // u32[16][6]
constexpr std::size_t kSecondaryHeartbeat = 3144;  // u32[4][32]
constexpr std::size_t kPrimaryBlockBytes = 3656;   // u8[16]
constexpr std::size_t kSecondaryWarpBytes = 3672;  // u8[4][32]
constexpr std::size_t kPrimaryBlocks = 3800;       // u32
constexpr std::size_t kDmaErrors = 3804;           // u32[32]
constexpr std::size_t kAssert = 3932;              // u32
constexpr std::size_t kAssertHandled = 3936;       // u8
constexpr unsigned kMaxPrimaryBlocks = 16;
constexpr unsigned kPrimaryWarps = 6;
constexpr unsigned kSecondaryBlocks = 4;
constexpr unsigned kSecondaryWarps = 32;
constexpr unsigned kInstances = 32;
constexpr unsigned kGroups = 4;
constexpr std::size_t primary_heartbeat(unsigned block, unsigned warp) {
  return kPrimaryHeartbeat + 4 * (kPrimaryWarps * block + warp);
}
constexpr std::size_t secondary_heartbeat(unsigned block, unsigned warp) {
  return kSecondaryHeartbeat + 4 * (kSecondaryWarps * block + warp);
}
}  // namespace ipc

// ---- nvme_qps: 2592 entries of 128 bytes (host copy and device symbol alike).
namespace qp {
constexpr std::size_t kEntryBytes = 128;
constexpr std::size_t kEntries = 2592;
constexpr std::size_t kTableBytes = kEntries * kEntryBytes;  // 331776
constexpr unsigned kPdQueueSlots = 65;
constexpr unsigned kDgQueueSlots = 128;
constexpr unsigned kFirstDgEntry = 2080;
constexpr unsigned pd_entry(unsigned instance, unsigned queue) {
  return kPdQueueSlots * instance + queue - 1;
}
constexpr unsigned dg_entry(unsigned group, unsigned queue) {
  return kFirstDgEntry + kDgQueueSlots * group + queue - 1;
}
// NvmeQpEntry offsets.
constexpr std::size_t kSqPhys = 0;
constexpr std::size_t kSqDbDevice = 8;
constexpr std::size_t kSqDbHost = 16;
constexpr std::size_t kSqKept0 = 24;
constexpr std::size_t kSqKept1 = 28;
constexpr std::size_t kCqPhys = 32;
constexpr std::size_t kCqDbDevice = 40;
constexpr std::size_t kCqDbHost = 48;
constexpr std::size_t kCqKept0 = 56;
constexpr std::size_t kCqKept1 = 60;
constexpr std::size_t kSqDevice = 64;
constexpr std::size_t kSqHost = 72;
constexpr std::size_t kCqDevice = 80;
constexpr std::size_t kCqHost = 88;
constexpr std::size_t kQueueId = 96;  // u16
constexpr std::size_t kSetUp = 99;    // u8, 1 when set up
}  // namespace qp

// Little-endian word access into a byte buffer (the host is little-endian, as the GPU is).
template <class T>
inline T load_le(const void* base, std::size_t off) {
  T v;
  std::memcpy(&v, static_cast<const unsigned char*>(base) + off, sizeof v);
  return v;
}
template <class T>
inline void store_le(void* base, std::size_t off, T v) {
  std::memcpy(static_cast<unsigned char*>(base) + off, &v, sizeof v);
}

}  // namespace zolva
