// The simulated disks, NVMe controllers and volumes behind CreateFile device paths, and the
// storage controls they answer.
//
// Requests are decoded here with plain byte offsets (get32 and friends), not with the records
// of storage.h that the platform code fills, so that a wrong offset on either side shows.
// A malformed request is refused with ERROR_INVALID_PARAMETER and journalled as a violation.
#include "simhost/w32/storage_devices.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/falloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "simhost/machine/devices.h"
#include "simhost/machine/nvme_data.h"
#include "simhost/w32/internal.h"
#include "w32/storage.h"

namespace w32::detail {
namespace {

// Answered by transfer when a request runs past the disk's end, except for a read that starts at
// or beyond the end.
constexpr DWORD kErrorSectorNotFound = 27;
constexpr DWORD kFileDeviceDisk = 7;

// memcpy instead of a pointer cast allows any offset, aligned or not. Nothing is bounds-checked in
// these helpers, so callers must test the buffer size first.
uint32_t get32(const void* p, size_t off) {
  uint32_t v;
  std::memcpy(&v, static_cast<const uint8_t*>(p) + off, 4);
  return v;
}
uint64_t get64(const void* p, size_t off) {
  uint64_t v;
  std::memcpy(&v, static_cast<const uint8_t*>(p) + off, 8);
  return v;
}
void put32(void* p, size_t off, uint32_t v) {
  std::memcpy(static_cast<uint8_t*>(p) + off, &v, 4);
}
void put64(void* p, size_t off, uint64_t v) {
  std::memcpy(static_cast<uint8_t*>(p) + off, &v, 8);
}
void put16(void* p, size_t off, uint16_t v) {
  std::memcpy(static_cast<uint8_t*>(p) + off, &v, 2);
}

// The unsigned char cast is needed because tolower is undefined for negative values, which bytes
// above 0x7f become where char is signed.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The present disk node with this id in a shared list, or nullptr.
const simhost::DiskNode* present_disk(const std::vector<simhost::DiskNode>& disks,
                                      const std::string& id) {
  // The result points into the list, so the caller has to hold the shared list for as long as it
  // uses the node.
  for (const auto& d : disks)
    if (d.id == id) return &d;
  return nullptr;
}

// What one request answers, with the journal line it leaves.
struct Answer {
  // 0 is success. An error with an empty violation is a well-formed request that the device cannot
  // serve.
  DWORD error = 0;
  // Bytes reported as filled in the output buffer; the failing answers here leave it 0.
  DWORD returned = 0;
  std::string violation;
};

// For requests that break the record format. Other failures build an Answer with an empty text, so
// that their journal line carries no violation.
Answer refuse(std::string why) {
  return Answer{ERROR_INVALID_PARAMETER, 0, std::move(why)};
}

// The storage device behind a handle: a disk, an NVMe controller's storage port, or a volume.
class StorageObject : public Object, public ControlTarget {
 public:
  DWORD file_type() const override { return FILE_TYPE_DISK; }
  StorageObject(std::shared_ptr<const simhost::Machine> m, std::string path)
      : machine_(std::move(m)), path_(std::move(path)) {}

  // Runs a control in a fixed order: the request is put into text, an injected fault is looked up,
  // the subclass's answer runs if there is none, and one journal line is written for either
  // outcome.
  DWORD control(const ControlRequest& r, DWORD* returned) override {
    simhost::StateStore::SnapshotScope one_state;  // the fault check and the answer see one state
    Answer a;
    // The args object as text, members in key order: code, in, in_size, out_size, path. The
    // request is taken as sent: input and output are often one buffer.
    simhost::JournalText args;
    fmt::format_to(std::back_inserter(args), "{{\"code\":\"{:#x}\",\"in\":\"", r.code);
    simhost::append_hex(args, r.in, r.in_size);
    fmt::format_to(std::back_inserter(args),
                   "\",\"in_size\":{},\"out_size\":{},\"path\":", r.in_size, r.out_size);
    simhost::append_json_string(args, path_);
    args.push_back('}');
    // Fault points are named by the code in lower-case hex: code 0xABC is looked up as
    // ioctl.0xabc.
    const std::string point = fmt::format("ioctl.{:#x}", r.code);
    // On a hit the subclass is not asked, so the request has no effect on the device and the
    // returned count stays 0.
    if (auto hit = simhost::hit_fault(*machine_, point, path_)) {
      a.error = hit->error;
    } else {
      a = answer(r);
    }
    *returned = a.returned;
    const std::string result = fmt::format("{{\"error\":{},\"returned\":{}}}", a.error, a.returned);
    // A view into a.violation, so a has to stay unchanged until the line is recorded.
    const std::string_view why = a.violation;
    machine_->journal().record_line("DeviceIoControl", {args.data(), args.size()}, result,
                                    a.violation.empty() ? nullptr : &why);
    return a.error;
  }

 protected:
  // Runs inside control's snapshot scope. An implementation has to check the sizes before it
  // touches r.in or r.out, and reports through the Answer, which control journals.
  virtual Answer answer(const ControlRequest& r) = 0;

  // IOCTL_STORAGE_QUERY_PROPERTY / SET_PROPERTY with the NVMe protocol-specific records.
  Answer nvme_protocol(const ControlRequest& r, const simhost::NvmeControllerNode& c, bool set) {
    const DWORD header = set ? 72 : 48;  // property record (8) + protocol record (40 / 64)
    if (r.in_size < header) return refuse("request shorter than the protocol-specific record");
    // The answer's fixed part is 48 bytes in both directions, even though a set request carries
    // 72.
    if (r.out_size < 48) return Answer{ERROR_INSUFFICIENT_BUFFER, 0, {}};
    const uint8_t* in = static_cast<const uint8_t*>(r.in);
    if (get32(in, 4) != 0)
      return refuse(set ? "set type is not PropertyStandardSet"
                        : "query type is not PropertyStandardQuery");
    // The protocol record starts at byte 8 and off is counted from there, so an off of 40 puts the
    // data at byte 48 of the buffer.
    const uint32_t protocol = get32(in, 8), type = get32(in, 12), value = get32(in, 16),
                   sub = get32(in, 20), off = get32(in, 24), len = get32(in, 28);
    if (protocol != 3) return refuse("protocol type is not ProtocolTypeNvme");
    if (off < 40) return refuse("protocol data offset lies inside the protocol record");
    // Adding in 64 bits keeps the sum from wrapping: off 40 with len 0xffffffff gives 4294967343
    // and is refused instead of passing as a small number.
    if (uint64_t(8) + off + len > r.in_size || uint64_t(8) + off + len > r.out_size)
      return refuse("protocol data lies beyond the buffer");
    // A query checks the words at 32 to 44, a set those at 32 to 68. Words inside the data range
    // are skipped: a set with off 40 and len 4 may hold anything at 48, but 52 to 68 must be 0.
    for (size_t o = 32; o < header; o += 4)  // fixed return data and reserved words
      if ((o < 8 + off || o >= 8 + off + len) && get32(in, o) != 0)
        return refuse("reserved protocol field is not 0");
    std::vector<uint8_t> data;
    uint32_t dw0 = 0;
    if (set) {
      if (type != 3 || value != 6)
        return refuse("only Set Features of the volatile write cache is supported");
      if (len < 4) return refuse("feature data shorter than 4 bytes");
      // A controller configured without the cache is a limit of the device, not a malformed
      // request, so no violation is given.
      if (c.config.vwc == 0) return Answer{ERROR_INVALID_FUNCTION, 0, {}};
      // Only bit 0 of sub counts, so 3 sets the same state as 1. No step after this refuses the
      // request, so a refused set leaves the cache as it was.
      simhost::set_write_cache(*machine_, c.index, sub & 1);
    } else if (type == 1) {
      // An identify structure is 4096 bytes; a smaller data length is refused rather than answered
      // with a cut-off structure.
      if (len < 4096) return refuse("identify data length below 4096");
      if (value == 1 && sub == 0) {
        data = simhost::nvme_identify_controller_data(c.config);
      } else if (value == 0) {
        // Asking for an absent namespace is well formed, so this uses the same error code as
        // refuse but leaves no violation.
        if (sub != 1) return Answer{ERROR_INVALID_PARAMETER, 0, {}};  // only namespace 1 exists
        data = simhost::nvme_identify_namespace_data(c.config);
      } else {
        return refuse("identify CNS is neither controller (1) nor namespace (0)");
      }
    } else if (type == 2) {
      if (value != 2) return refuse("only the SMART / health log (2) is supported");
      if (len < 512) return refuse("log data length below 512");
      data = simhost::nvme_smart_log_data(c.config);
    } else if (type == 3) {
      if (len < 4) return refuse("feature data shorter than 4 bytes");
      // A cache that the configuration lacks reads as off, whatever write_cache holds.
      if (value == 6) dw0 = c.config.vwc && c.write_cache ? 1 : 0;
      data.assign(4, 0);
      put32(data.data(), 0, dw0);
    } else {
      return refuse("unknown NVMe data type");
    }
    uint8_t* out = static_cast<uint8_t*>(r.out);
    // len may ask for more than there is: feature data is 4 bytes, so a len of 16 gives n = 4 and
    // 52 bytes returned. For a set, data is empty and n is 0.
    const uint32_t n = std::min<uint32_t>(len, static_cast<uint32_t>(data.size()));
    // Copies the request's protocol record into a separate output buffer; with a shared buffer it
    // is already in place. It has to come before the writes below, which replace some of the
    // copied fields.
    if (r.out != r.in) std::memmove(out + 8, in + 8, std::min<DWORD>(header - 8, r.out_size - 8));
    put32(out, 0, 48);  // STORAGE_PROTOCOL_DATA_DESCRIPTOR version and size
    put32(out, 4, 48);
    put32(out, 8 + 16, 40);  // data right after the 40-byte protocol record
    put32(out, 8 + 20, set ? len : n);
    // The fixed return word at byte 32. A feature query gives its value both here and in the data;
    // the other requests leave it 0.
    put32(out, 8 + 24, dw0);
    // off is at least 40 and 8 + off + len fits the output, so 48 + n fits too. The data goes
    // right after the records even if the request named a larger offset.
    if (!set) std::memcpy(out + 48, data.data(), n);
    return Answer{0, set ? r.in_size : 48 + n, {}};
  }

  // This share keeps the machine alive for as long as the handle exists.
  std::shared_ptr<const simhost::Machine> machine_;
  // Names the target in fault lookups and journal lines; the object opens nothing by it.
  std::string path_;
};

// An open disk. Bytes move through fd_, while presence, offline, read-only and the disk number are
// looked up in the machine's current list for each request that needs them, since they can change
// while the handle is open.
class DiskObject final : public StorageObject {
 public:
  DiskObject(std::shared_ptr<const simhost::Machine> m, std::string path, simhost::DiskNode d,
             int fd)
      : StorageObject(std::move(m), std::move(path)), disk_(std::move(d)), fd_(fd) {}
  ~DiskObject() override { ::close(fd_); }
  const char* kind() const override { return "disk"; }
  int native_fd() const override { return fd_; }

  DWORD read(void* buf, DWORD size, DWORD* done, const uint64_t* offset) override {
    return transfer(buf, nullptr, size, done, offset);
  }
  DWORD write(const void* buf, DWORD size, DWORD* done, const uint64_t* offset) override {
    return transfer(nullptr, buf, size, done, offset);
  }
  // Accepts any position that is not negative, even unaligned or past the end, and leaves those
  // checks to transfer. FILE_END with -512 on a 1 MiB disk gives 1048064. A refused seek leaves
  // pos_ as it was.
  DWORD seek(int64_t distance, DWORD method, uint64_t* position) override {
    std::lock_guard<std::mutex> g(mutex_);
    int64_t base = method == FILE_BEGIN     ? 0
                   : method == FILE_CURRENT ? static_cast<int64_t>(pos_)
                                            : static_cast<int64_t>(disk_.size);
    // An unknown method was given the disk size as its base above, so it has to be turned away
    // before that base is used.
    if (method > FILE_END) return ERROR_INVALID_PARAMETER;
    int64_t p = base + distance;
    if (p < 0) return ERROR_NEGATIVE_SEEK;
    pos_ = static_cast<uint64_t>(p);
    *position = pos_;
    return 0;
  }
  DWORD size(uint64_t* bytes) override {
    *bytes = disk_.size;
    return 0;
  }
  // FlushFileBuffers: the disk's bytes reach its image (or backing) for good.
  DWORD flush() override {
    // Waits for a transfer or layout removal in progress on this object, so that the fsync covers
    // its bytes.
    std::lock_guard<std::mutex> g(mutex_);
    return ::fsync(fd_) != 0 ? from_errno(errno) : 0;
  }
  DWORD numa_node(USHORT* node) override {
    *node = static_cast<USHORT>(disk_.numa_node);
    return 0;
  }
  const simhost::DiskNode& disk() const { return disk_; }
  // Lets a volume pass on a request without going through control, which would look up a fault and
  // write a journal line a second time.
  Answer answer_for(const ControlRequest& r) { return answer(r); }

 protected:
  Answer answer(const ControlRequest& r) override;

 private:
  // Serves both directions: one of rbuf and wbuf must be set, and that picks read or write. With
  // an offset the stored position is neither used nor moved; without one the transfer starts at
  // pos_.
  DWORD transfer(void* rbuf, const void* wbuf, DWORD size, DWORD* done, const uint64_t* offset) {
    std::lock_guard<std::mutex> g(mutex_);
    *done = 0;
    // Fetched for each transfer, because a disk can go away after the open while fd_ still works.
    const auto disks = simhost::disk_nodes(*machine_);
    const simhost::DiskNode* now = present_disk(*disks, disk_.id);
    if (!now) return ERROR_DEVICE_NOT_CONNECTED;
    // Windows refuses a write to an offline disk as write protected.
    if (now->offline) return wbuf ? ERROR_WRITE_PROTECT : ERROR_NOT_READY;
    if (wbuf && now->readonly) return ERROR_WRITE_PROTECT;
    const uint64_t at = offset ? *offset : pos_;
    // Both offset and length must be whole sectors: with 512-byte sectors, 1024 bytes at 512 pass
    // and 100 bytes at 512 do not. This also catches an unaligned position left by seek.
    if (at % disk_.sector_size || size % disk_.sector_size) return ERROR_INVALID_PARAMETER;
    // A request that crosses the end fails whole, with no partial transfer: on a 4096-byte disk,
    // 1024 bytes at 3584 would end at 4608. Only a read that starts at or past the end counts as
    // end of file.
    if (at + size > disk_.size)
      return at >= disk_.size && rbuf ? ERROR_HANDLE_EOF : kErrorSectorNotFound;
    ssize_t n = rbuf ? ::pread(fd_, rbuf, size, static_cast<off_t>(at))
                     : ::pwrite(fd_, wbuf, size, static_cast<off_t>(at));
    if (n < 0) return from_errno(errno);
    // An image shorter than the disk's stated size gives a short read. The rest is zeroed, so the
    // caller gets zeros there instead of old buffer contents.
    if (rbuf && static_cast<DWORD>(n) < size)
      std::memset(static_cast<uint8_t*>(rbuf) + n, 0, size - static_cast<size_t>(n));
    *done = size;
    // Errors return before this point, so a failed transfer neither moves the position nor gets
    // the journal record below.
    if (!offset) pos_ = at + size;
    machine_->journal().record(rbuf ? "disk.read" : "disk.write",
                               {{"disk", disk_.id}, {"offset", at}, {"length", size}},
                               {{"error", 0}});
    return 0;
  }

  Answer query_property(const ControlRequest& r);
  Answer device_descriptor(const ControlRequest& r);
  Answer device_id_descriptor(const ControlRequest& r);
  Answer trim(const ControlRequest& r);
  Answer delete_layout(const ControlRequest& r, const simhost::DiskNode& now);
  Answer set_cache(const ControlRequest& r);
  bool writable() const;  // opened for writing

  // The node as it was at open. Size, sector size and identity are taken from here; for attributes
  // and the number use the current node.
  simhost::DiskNode disk_;
  // Owned, closed by the destructor. It may be read-only even if write access was asked for, see
  // open_disk.
  int fd_;
  // Guards pos_ and puts the file work of transfer, flush and delete_layout in sequence.
  std::mutex mutex_;
  uint64_t pos_ = 0;
};

// Presence is tested before the code is looked at, so a handle to a removed disk gives the same
// error for each control, even an unknown one.
Answer DiskObject::answer(const ControlRequest& r) {
  const auto disks = simhost::disk_nodes(*machine_);
  const simhost::DiskNode* now = present_disk(*disks, disk_.id);
  if (!now) return Answer{ERROR_DEVICE_NOT_CONNECTED, 0, {}};
  switch (r.code) {
    case IOCTL_STORAGE_QUERY_PROPERTY:
      return query_property(r);
    case IOCTL_STORAGE_SET_PROPERTY: {
      if (r.in_size < 8) return refuse("request shorter than STORAGE_PROPERTY_SET");
      if (get32(r.in, 0) != StorageAdapterProtocolSpecificProperty &&
          get32(r.in, 0) != StorageDeviceProtocolSpecificProperty)
        return Answer{ERROR_NOT_SUPPORTED, 0, {}};
      // A negative index marks a disk without an NVMe controller, and must not reach the cast to
      // size_t below.
      if (disk_.controller < 0) return Answer{ERROR_NOT_SUPPORTED, 0, {}};
      const auto ctrls = simhost::nvme_controllers(*machine_);
      return nvme_protocol(r, ctrls->at(static_cast<size_t>(disk_.controller)), true);
    }
    case IOCTL_DISK_GET_LENGTH_INFO:
      if (r.out_size < 8) return Answer{ERROR_INSUFFICIENT_BUFFER, 0, {}};
      put64(r.out, 0, disk_.size);
      return Answer{0, 8, {}};
    case IOCTL_STORAGE_GET_DEVICE_NUMBER:
      if (r.out_size < 12) return Answer{ERROR_INSUFFICIENT_BUFFER, 0, {}};
      put32(r.out, 0, kFileDeviceDisk);
      // Taken from the current node, since the number may differ from the one at open.
      put32(r.out, 4, now->number);
      put32(r.out, 8, 0);
      return Answer{0, 12, {}};
    case IOCTL_STORAGE_READ_CAPACITY:
      if (r.out_size < 32) return Answer{ERROR_INSUFFICIENT_BUFFER, 0, {}};
      // Clears the gap at bytes 12 to 15, between the 4-byte sector size at 8 and the 8-byte
      // sector count at 16.
      std::memset(r.out, 0, 32);
      put32(r.out, 0, 32);
      put32(r.out, 4, 32);
      put32(r.out, 8, disk_.sector_size);
      // The count of sectors: 1 MiB with 512-byte sectors gives 2048.
      put64(r.out, 16, disk_.size / disk_.sector_size);
      put64(r.out, 24, disk_.size);
      return Answer{0, 32, {}};
    case IOCTL_DISK_GET_DISK_ATTRIBUTES:
      if (r.out_size < 16) return Answer{ERROR_INSUFFICIENT_BUFFER, 0, {}};
      std::memset(r.out, 0, 16);
      put32(r.out, 0, 16);
      // Bit 0 is offline and bit 1 read-only, so a disk that is both answers 3. The set request
      // uses the same bits.
      put64(r.out, 8, (now->offline ? 1u : 0u) | (now->readonly ? 2u : 0u));
      return Answer{0, 16, {}};
    case IOCTL_DISK_SET_DISK_ATTRIBUTES: {
      if (r.in_size != 40) return refuse("SET_DISK_ATTRIBUTES is not 40 bytes");
      const uint8_t* in = static_cast<const uint8_t*>(r.in);
      if (get32(in, 0) != 40) return refuse("SET_DISK_ATTRIBUTES.Version is not 40");
      if (in[4] > 1) return refuse("SET_DISK_ATTRIBUTES.Persist is not a BOOLEAN");
      if (in[5] || in[6] || in[7] || get64(in, 24) || get64(in, 32))
        return refuse("reserved field is not 0");
      const uint64_t values = get64(in, 8), mask = get64(in, 16);
      if ((mask | values) & ~3ull) return refuse("unknown disk attribute");
      // A value bit needs its mask bit: mask 1 with values 3 is refused, while mask 3 with values
      // 1 asks for offline on and read-only off.
      if (values & ~mask) return refuse("attribute value outside the mask");
      // The OS disk refuses to go offline, but its read-only attribute can still be set.
      if (disk_.kind == simhost::DiskKind::kOs && (values & 1))
        return Answer{ERROR_ACCESS_DENIED, 0, {}};
      simhost::set_disk_attributes(*machine_, disk_.id, mask, values);
      return Answer{0, 0, {}};
    }
    case IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES:
      return trim(r);
    case IOCTL_DISK_DELETE_DRIVE_LAYOUT:
      return delete_layout(r, *now);
    case IOCTL_DISK_SET_CACHE_INFORMATION:
      return set_cache(r);
    default:
      return Answer{ERROR_INVALID_FUNCTION, 0, {}};
  }
}

// Asks the descriptor, because open_disk may have fallen back to read-only. If fcntl fails, the
// masked -1 is 3 and not O_RDWR, so the disk counts as not writable.
bool DiskObject::writable() const {
  return (::fcntl(fd_, F_GETFL) & O_ACCMODE) == O_RDWR;
}

// Removes the partition layout: the MBR and the primary GPT (header and 16 KiB of entries) at
// the start, the backup GPT at the end, zeroed as Windows leaves a disk it cleans.
Answer DiskObject::delete_layout(const ControlRequest& r, const simhost::DiskNode& now) {
  if (r.in_size || r.out_size) return refuse("DELETE_DRIVE_LAYOUT takes no buffers");
  if (!writable()) return Answer{ERROR_ACCESS_DENIED, 0, {}};
  if (now.offline || now.readonly) return Answer{ERROR_WRITE_PROTECT, 0, {}};
  const uint64_t sector = disk_.sector_size, entries = 16384;
  // With 512-byte sectors head is 17408 bytes and tail 16896. Both are capped at the disk size, so
  // disk_.size - tail cannot wrap; on a very small disk the two ranges merely overlap.
  const uint64_t head = std::min<uint64_t>(2 * sector + entries, disk_.size);
  const uint64_t tail = std::min<uint64_t>(sector + entries, disk_.size);
  const std::vector<uint8_t> zeros(std::max(head, tail), 0);
  std::lock_guard<std::mutex> g(mutex_);
  // A short write leaves errno as it was: it is a write fault, never a success.
  for (auto [length, offset] : {std::pair{head, uint64_t{0}}, std::pair{tail, disk_.size - tail}}) {
    const ssize_t n = ::pwrite(fd_, zeros.data(), length, static_cast<off_t>(offset));
    if (n < 0) return Answer{from_errno(errno), 0, {}};
    if (n != static_cast<ssize_t>(length)) return Answer{ERROR_WRITE_FAULT, 0, {}};
  }
  return Answer{};
}

// The format is checked before the access, so a malformed record is a violation even on a
// read-only handle. Bytes 1 and 2 are the two switches that get applied.
Answer DiskObject::set_cache(const ControlRequest& r) {
  if (r.in_size != kDiskCacheInformationSize)
    return refuse("SET_CACHE_INFORMATION is not 24 bytes");
  const uint8_t* in = static_cast<const uint8_t*>(r.in);
  if (in[0] > 1 || in[1] > 1 || in[2] > 1 || in[14] > 1)
    return refuse("a BOOLEAN of DISK_CACHE_INFORMATION is neither 0 nor 1");
  if (get32(in, 4) > 2 || get32(in, 8) > 2) return refuse("retention priority outside 0..2");
  if (!writable()) return Answer{ERROR_ACCESS_DENIED, 0, {}};
  simhost::set_disk_cache(*machine_, disk_.id, in[1] != 0, in[2] != 0);
  return Answer{};
}

Answer DiskObject::query_property(const ControlRequest& r) {
  if (r.in_size < 8) return refuse("request shorter than STORAGE_PROPERTY_QUERY");
  const uint32_t id = get32(r.in, 0), type = get32(r.in, 4);
  if (type != PropertyStandardQuery && type != PropertyExistsQuery)
    return refuse("unknown query type");
  if (id == StorageAdapterProtocolSpecificProperty || id == StorageDeviceProtocolSpecificProperty) {
    if (disk_.controller < 0) return Answer{ERROR_NOT_SUPPORTED, 0, {}};
    // This local share must outlive the call below, which works on a reference into the list.
    const auto ctrls = simhost::nvme_controllers(*machine_);
    return nvme_protocol(r, ctrls->at(static_cast<size_t>(disk_.controller)), false);
  }
  // An exists query writes no output: success with 0 bytes means yes, ERROR_NOT_SUPPORTED means
  // no.
  if (type == PropertyExistsQuery)
    return id == StorageDeviceProperty || id == StorageDeviceIdProperty
               ? Answer{}
               : Answer{ERROR_NOT_SUPPORTED, 0, {}};
  if (id == StorageDeviceProperty) return device_descriptor(r);
  if (id == StorageDeviceIdProperty) return device_id_descriptor(r);
  return Answer{ERROR_NOT_SUPPORTED, 0, {}};
}

// Builds the whole descriptor first, 40 fixed bytes and then four NUL-terminated texts, and copies
// as much as fits. The first text is at 40; if it has 4 characters, the second starts at 45.
Answer DiskObject::device_descriptor(const ControlRequest& r) {
  std::vector<uint8_t> b(40, 0);
  auto add = [&](const std::string& s) {
    uint32_t at = static_cast<uint32_t>(b.size());
    b.insert(b.end(), s.begin(), s.end());
    b.push_back(0);
    return at;
  };
  b[8] = 0;   // direct-access device
  b[11] = 1;  // command queueing
  // Each text is appended first (which may move the buffer), then its offset written.
  const uint32_t vendor = add(disk_.vendor), product = add(disk_.product);
  const uint32_t revision = add(disk_.revision), serial = add(disk_.serial);
  put32(b.data(), 12, vendor);
  put32(b.data(), 16, product);
  put32(b.data(), 20, revision);
  put32(b.data(), 24, serial);
  put32(b.data(), 28,
        disk_.kind == simhost::DiskKind::kNvme ? 17 : 10);  // BusTypeNvme / BusTypeSas
  put32(b.data(), 0, 40);
  // States the full length even when the copy is cut short, so a caller can ask with 8 bytes, read
  // the size at 4 and return with a large enough buffer.
  put32(b.data(), 4, static_cast<uint32_t>(b.size()));
  if (r.out_size < 8) return Answer{ERROR_INSUFFICIENT_BUFFER, 0, {}};
  const DWORD n = std::min<DWORD>(r.out_size, static_cast<DWORD>(b.size()));
  std::memcpy(r.out, b.data(), n);
  return Answer{0, n, {}};
}

Answer DiskObject::device_id_descriptor(const ControlRequest& r) {
  std::vector<uint8_t> b(12, 0);
  for (const auto& d : disk_.designators) {
    const size_t at = b.size();
    // Each entry is its 16-byte head plus the identifier, rounded up to a multiple of 4: 6 bytes
    // give 24 and 9 bytes give 28.
    const size_t next = (16 + d.bytes.size() + 3) & ~size_t(3);
    // Growing the buffer may move it, so the entry is addressed by offset, with data() fetched
    // again for each write. The new bytes are 0, which covers the padding.
    b.resize(at + next, 0);
    put32(b.data(), at, d.code_set);
    put32(b.data(), at + 4, d.type);
    put16(b.data(), at + 8, static_cast<uint16_t>(d.bytes.size()));
    put16(b.data(), at + 10, static_cast<uint16_t>(next));
    put32(b.data(), at + 12, d.association);
    std::memcpy(b.data() + at + 16, d.bytes.data(), d.bytes.size());
  }
  // Without designators only the 12-byte head exists; this pads it to the 16 bytes that the first
  // word states.
  if (b.size() < 16) b.resize(16, 0);
  put32(b.data(), 0, 16);
  put32(b.data(), 4, static_cast<uint32_t>(b.size()));
  put32(b.data(), 8, static_cast<uint32_t>(disk_.designators.size()));
  if (r.out_size < 8) return Answer{ERROR_INSUFFICIENT_BUFFER, 0, {}};
  const DWORD n = std::min<DWORD>(r.out_size, static_cast<DWORD>(b.size()));
  std::memcpy(r.out, b.data(), n);
  return Answer{0, n, {}};
}

// Checks flags and ranges completely before punching the first hole, so a refused request changes
// nothing. If fallocate fails midway, the earlier ranges stay trimmed.
Answer DiskObject::trim(const ControlRequest& r) {
  if (r.in_size < 28) return refuse("request shorter than DEVICE_MANAGE_DATA_SET_ATTRIBUTES");
  const uint8_t* in = static_cast<const uint8_t*>(r.in);
  if (get32(in, 0) != 28) return refuse("DEVICE_MANAGE_DATA_SET_ATTRIBUTES.Size is not 28");
  if (get32(in, 4) != DeviceDsmAction_Trim) return refuse("action is not DeviceDsmAction_Trim");
  const uint32_t flags = get32(in, 8), pb_off = get32(in, 12), pb_len = get32(in, 16),
                 rg_off = get32(in, 20), rg_len = get32(in, 24);
  if (pb_off || pb_len) return refuse("trim takes no parameter block");
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  if (flags & DEVICE_DSM_FLAG_ENTIRE_DATA_SET_RANGE) {
    if (rg_off || rg_len) return refuse("ranges given with DEVICE_DSM_FLAG_ENTIRE_DATA_SET_RANGE");
    ranges.push_back({0, disk_.size});
  } else {
    // Ranges are 16-byte pairs of offset and length that start after the 28-byte head: rg_off 32
    // with rg_len 32 holds two and needs a 64-byte request. An rg_len of 0 passes and trims
    // nothing.
    if (rg_len % 16 || uint64_t(rg_off) + rg_len > r.in_size || rg_off < 28)
      return refuse("ranges lie beyond the request");
    // The sum cannot wrap in 32 bits, as the check above bounded it by in_size.
    for (uint32_t o = rg_off; o < rg_off + rg_len; o += 16) {
      uint64_t at = get64(in, o), len = get64(in, o + 8);
      if (at + len > disk_.size) return Answer{ERROR_INVALID_PARAMETER, 0, {}};
      ranges.push_back({at, len});
    }
  }
  if (flags & ~(DEVICE_DSM_FLAG_ENTIRE_DATA_SET_RANGE | DEVICE_DSM_FLAG_TRIM_NOT_FS_ALLOCATED))
    return refuse("unknown data-set flags");
  // Punched holes read back as zeros, and KEEP_SIZE leaves the image's length alone. Empty ranges
  // are skipped because fallocate rejects a length of 0.
  for (auto [at, len] : ranges)
    if (len && ::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(at),
                           static_cast<off_t>(len)) != 0)
      return Answer{from_errno(errno), 0, {}};
  return Answer{0, 0, {}};
}

// An NVMe controller's storage port: the NVMe protocol commands, in either binding.
class ControllerObject final : public StorageObject {
 public:
  ControllerObject(std::shared_ptr<const simhost::Machine> m, std::string path, uint32_t index,
                   int32_t node)
      : StorageObject(std::move(m), std::move(path)), index_(index), node_(node) {}
  const char* kind() const override { return "nvme-controller"; }
  DWORD numa_node(USHORT* node) override {
    *node = static_cast<USHORT>(node_);
    return 0;
  }

 protected:
  Answer answer(const ControlRequest& r) override {
    const auto ctrls = simhost::nvme_controllers(*machine_);
    if (index_ >= ctrls->size()) return Answer{ERROR_DEVICE_NOT_CONNECTED, 0, {}};
    const bool set = r.code == IOCTL_STORAGE_SET_PROPERTY;
    if (r.code != IOCTL_STORAGE_QUERY_PROPERTY && !set)
      return Answer{ERROR_INVALID_FUNCTION, 0, {}};
    if (r.in_size < 8) return refuse("request shorter than the property record");
    // The port takes the adapter property alone, whereas a disk handle also takes the device one.
    if (get32(r.in, 0) != StorageAdapterProtocolSpecificProperty)
      return Answer{ERROR_NOT_SUPPORTED, 0, {}};
    return nvme_protocol(r, (*ctrls)[index_], set);
  }

 private:
  uint32_t index_;
  int32_t node_;
};

// A volume: its extents, lock and dismount; storage queries go to the disk it lies on.
class VolumeObject final : public StorageObject {
 public:
  VolumeObject(std::shared_ptr<const simhost::Machine> m, std::string path, simhost::VolumeConfig v,
               std::shared_ptr<DiskObject> disk)
      : StorageObject(std::move(m), std::move(path)), vol_(std::move(v)), disk_(std::move(disk)) {}
  const char* kind() const override { return "volume"; }

 protected:
  Answer answer(const ControlRequest& r) override {
    switch (r.code) {
      case IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS: {
        if (r.out_size < 32) return Answer{ERROR_INSUFFICIENT_BUFFER, 0, {}};
        std::memset(r.out, 0, 32);
        // There is one extent: its disk number is at 8, its start at 16 and its length at 24.
        put32(r.out, 0, 1);
        put32(r.out, 8,
              disk_ ? simhost::find_disk_by_id(*machine_, disk_->disk().id)
                          .value_or(disk_->disk())
                          .number
                    : 0);
        const uint64_t size = disk_ ? disk_->disk().size : 0;
        put64(r.out, 16, vol_.offset);
        // A configured length of 0 means the rest of the disk: an offset of 1 MiB on a 10 MiB disk
        // gives 9 MiB. An offset at or past the end gives 0 instead of wrapping.
        put64(r.out, 24, vol_.length ? vol_.length : (size > vol_.offset ? size - vol_.offset : 0));
        return Answer{0, 32, {}};
      }
      case FSCTL_LOCK_VOLUME:
        // Lock and unlock have to alternate on a handle: a second lock is denied, and so is an
        // unlock without a lock.
        if (locked_) return Answer{ERROR_ACCESS_DENIED, 0, {}};
        locked_ = true;
        return Answer{};
      case FSCTL_UNLOCK_VOLUME:
        if (!locked_) return Answer{ERROR_NOT_LOCKED_, 0, {}};
        locked_ = false;
        return Answer{};
      case FSCTL_DISMOUNT_VOLUME:
        return Answer{};
      default:
        if (!disk_) return Answer{ERROR_INVALID_FUNCTION, 0, {}};
        return disk_->answer_for(r);
    }
  }

 private:
  static constexpr DWORD ERROR_NOT_LOCKED_ = 158;
  simhost::VolumeConfig vol_;
  // Null when the volume's disk was not found or its image could not be opened, so each use has to
  // test it.
  std::shared_ptr<DiskObject> disk_;
  bool locked_ = false;
};

std::shared_ptr<DiskObject> open_disk(std::shared_ptr<const simhost::Machine> m,
                                      const simhost::DiskNode& d, const std::string& path,
                                      DWORD access, DWORD* error) {
  const bool wr = access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA);
  int fd = ::open(d.image.c_str(), (wr ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  // An image that cannot be opened for writing is still opened for reading; operations that need
  // write access then fail later, on their own.
  if (fd < 0 && wr) fd = ::open(d.image.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = from_errno(errno);
    return nullptr;
  }
  return std::make_shared<DiskObject>(std::move(m), path, d, fd);
}

// Tries the name forms in turn. A null result with *error untouched means that the name matched
// nothing here; where the device is known but cannot be opened, *error says why.
std::shared_ptr<Object> open_storage(const DeviceOpen& req, DWORD* error) {
  std::shared_ptr<const simhost::Machine> m = req.shared_machine ? req.shared_machine : machine();
  if (!m) {
    *error = ERROR_NOT_READY;
    return nullptr;
  }
  std::string name = req.name;
  while (!name.empty() && name.back() == '\\') name.pop_back();
  const std::string lname = lower(name);
  // An exception from a lookup or an open becomes ERROR_GEN_FAILURE and a null result.
  try {
    // Allows 1 to 6 digits after the 13-letter prefix, so stoul has a number to read and cannot
    // overflow: PhysicalDrive0 is 14 long and passes, PhysicalDrive1234567 is 20 and does not.
    if (lname.rfind("physicaldrive", 0) == 0 && lname.size() > 13 && lname.size() < 20 &&
        std::all_of(lname.begin() + 13, lname.end(), ::isdigit)) {
      auto d =
          simhost::find_disk_by_number(*m, static_cast<uint32_t>(std::stoul(lname.substr(13))));
      if (!d) return nullptr;
      return open_disk(m, *d, "\\\\.\\" + name, req.access, error);
    }
    if (lname.rfind("scsi#disk", 0) == 0) {
      auto d = simhost::find_disk_by_path(*m, "\\\\?\\" + name);
      if (!d) return nullptr;
      // Uses the disk's own path, so faults and journal lines see one spelling whatever case the
      // caller used.
      return open_disk(m, *d, d->interface_path, req.access, error);
    }
    if (lname.rfind("pci#", 0) == 0) {
      const auto c = simhost::find_nvme_controller_by_path(*m, "\\\\?\\" + lname);
      if (!c) return nullptr;
      if (!c->present) {
        *error = ERROR_FILE_NOT_FOUND;  // a pulled device has no interface to open
        return nullptr;
      }
      // A controller that is present but has an inactive interface gets a different error from a
      // pulled one.
      if (!c->config.interface_active) {
        *error = ERROR_DEVICE_NOT_CONNECTED;
        return nullptr;
      }
      return std::make_shared<ControllerObject>(m, c->storport_path, c->index, c->config.numa_node);
    }
    const bool letter = lname.size() == 2 && lname[1] == ':';
    if (lname.rfind("volume{", 0) == 0 || letter) {
      for (const auto& v : simhost::list_volumes(*m)) {
        const bool hit = letter ? (!v.mount.empty() && lower(v.mount.substr(0, 2)) == lname)
                                : lower("volume" + v.guid) == lname;
        if (!hit) continue;
        std::shared_ptr<DiskObject> disk;
        // A volume whose disk is not found still opens; it then answers only the codes it handles
        // itself.
        if (auto d = simhost::find_disk_by_id(*m, v.disk))
          disk = open_disk(m, *d, d->interface_path, req.access, error);
        return std::make_shared<VolumeObject>(m, "\\\\?\\" + name, v, disk);
      }
      return nullptr;
    }
  } catch (const std::exception& e) {
    *error = ERROR_GEN_FAILURE;
    return nullptr;
  }
  return nullptr;
}

}  // namespace

// However often this is called, and from whichever threads, the opener is registered once.
void register_storage_openers() {
  static std::once_flag once;
  std::call_once(once, [] { register_device_opener(open_storage); });
}

}  // namespace w32::detail
