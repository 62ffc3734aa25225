// Internal I/O on a bound controller's namespace: reads, writes (the metadata area behind the
// capacity included) and the cache flush.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "simhost/kdriver/driver.h"
#include "simhost/kdriver/driver_internal.h"
#include "simhost/kdriver/wire.h"
#include "simhost/machine/devices.h"

namespace simhost::kdriver {

using namespace driver_internal;
using w32::detail::ControlRequest;

// The cache flush of internal I/O: the namespace's image is synced to its file.
uint32_t Driver::flush_namespace(uint32_t inst, Reply& r) {
  // The request names a driver instance, while the device lookup wants the controller number in
  // text form. Either lookup failing gives 55.
  const int ctrl = controller_of_instance(inst);
  if (ctrl < 0) return 55;
  const auto node = find_nvme_controller(*machine_, std::to_string(ctrl));
  if (!node) return 55;
  int fd = ::open(node->image.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return r.refuse(fmt::format("cannot open {}", node->image), 1117);
  const int rc = ::fsync(fd);
  ::close(fd);
  // The outcome is stored before the return, so a failed sync shows as flushed false next to error
  // 29.
  r.result["flushed"] = rc == 0;
  return rc == 0 ? 0 : 29;  // ERROR_WRITE_FAULT
}

// The header holds pd at 0, instance at 4, type at 8, a zero field at 12, a buffer value at 16,
// offset at 24 and length at 32; write data follows at 40. Offset and length are in bytes. Checks
// run from the request's shape to the instance, the bounds and the lock before the image is
// opened.
uint32_t Driver::internal_io(const ControlRequest& req, Reply& r) {
  if (req.in_size < 40) return r.refuse("internal I/O request shorter than its 40-byte header");
  const auto* in = static_cast<const uint8_t*>(req.in);
  const uint32_t pd = wire::u32(in, 0), inst = wire::u32(in, 4), type = wire::u32(in, 8);
  const uint64_t buffer = wire::u64(in, 16), offset = wire::u64(in, 24), length = wire::u64(in, 32);
  r.result.update(
      {{"pd_id", pd}, {"instance", inst}, {"type", type}, {"offset", offset}, {"length", length}});
  if (wire::u32(in, 12) != 0) return r.refuse("reserved field of internal I/O is not 0");
  (void)buffer;
  // The buffer sizes are tied to length here, and the transfer loop below relies on that when it
  // indexes both buffers by done.
  switch (type) {
    case 0:
      if (req.in_size != 40 || req.out_size != length)
        return r.refuse("a read sends 40 bytes and receives its length");
      break;
    case 1:
      if (req.in_size != 40 + length || req.out_size != 0)
        return r.refuse("a write sends 40 bytes and its data, and receives nothing");
      break;
    case 2:
      if (req.in_size != 40 || req.out_size != 0)
        return r.refuse("a request without data sends 40 bytes and receives nothing");
      // A flush leaves before the bounds and lock checks, so its offset and length have no effect.
      return flush_namespace(inst, r);
    default:
      return r.refuse(fmt::format("internal I/O type {} is unknown", type));
  }
  const int ctrl = controller_of_instance(inst);
  if (ctrl < 0) return r.refuse(fmt::format("instance {} is no bound controller", inst), 55);
  const auto node = find_nvme_controller(*machine_, std::to_string(ctrl));
  // Written without adding offset and length, whose sum could wrap in 64 bits. For a namespace of
  // 268435456 bytes, offset 268433408 leaves 2048, so a length of 4096 is refused. The first
  // comparison keeps the subtraction from going below zero.
  if (offset > node->config.size || length > node->config.size - offset)
    return r.refuse("internal I/O beyond the namespace", 25);  // ERROR_SEEK
  // A controller without an Opal drive in the set has no lock to check. The last argument tells a
  // write from a read.
  if (auto drive = opal_.find(node->config.name);
      drive && drive->is_locked(offset, length, type == 1)) {
    r.result["locked"] = true;
    return 19;  // ERROR_WRITE_PROTECT: the range is locked
  }
  // A write into the metadata area (the configuration copies) may be made slow, so that a test
  // can stop the service while a save rewrites the copies.
  if (type == 1 && config_.metadata_write_delay_ms != 0 &&
      offset >= capacity_sectors(node->config.size) * 512)
    std::this_thread::sleep_for(std::chrono::milliseconds(config_.metadata_write_delay_ms));
  int fd = ::open(node->image.c_str(), (type == 1 ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) return r.refuse(fmt::format("cannot open {}", node->image), 1117);
  uint64_t done = 0;
  // pread and pwrite may move less than asked, so the loop continues from done. An interrupted
  // call is repeated, and a return of 0, such as a read at the end of the file, ends it.
  while (done < length) {
    ssize_t n = type == 1 ? ::pwrite(fd, in + 40 + done, length - done, offset + done)
                          : ::pread(fd, static_cast<uint8_t*>(req.out) + done, length - done,
                                    offset + done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<uint64_t>(n);
  }
  ::close(fd);
  if (done < length) {
    // An image file shorter than the namespace reads as zeros behind its end, and the read still
    // reports its full length.
    if (type == 0) std::memset(static_cast<uint8_t*>(req.out) + done, 0, length - done);
    if (type == 1) return 29;  // ERROR_WRITE_FAULT
  }
  r.returned = type == 0 ? static_cast<uint32_t>(length) : 0;
  return 0;
}

}  // namespace simhost::kdriver
