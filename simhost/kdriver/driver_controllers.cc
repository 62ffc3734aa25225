// Requests on a controller bound to the product driver: the query, deallocation, disable and
// reset, doorbell set-ups, the forced kernel-memory and PD drive-group marks.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include "simhost/kdriver/driver.h"
#include "simhost/kdriver/driver_internal.h"
#include "simhost/kdriver/wire.h"
#include "simhost/machine/devices.h"

namespace simhost::kdriver {

using namespace driver_internal;
using w32::detail::ControlRequest;

// Lists the controllers afresh on each call, so a changed binding or a removed controller shows at
// once. The result is the controller's index, which is not the instance number passed in.
int Driver::controller_of_instance(uint32_t instance) const {
  for (const auto& c : list_nvme_controllers(*machine_))
    if (c.binding == NvmeBinding::kProduct && c.present && c.instance == instance)
      return static_cast<int>(c.index);
  return -1;
}

// Finds a bound controller by NQN and fills a 384-byte record about it. The NQN field spans bytes
// 76..298 in both directions, and the model follows at 299. The capacity and the flag at 34 depend
// on driver state, so the same query can answer differently later.
uint32_t Driver::query_info(const ControlRequest& req, Reply& r) {
  if (req.in_size != 384 || req.out_size != 384)
    return r.refuse(fmt::format("IOCTL_PCI_NVME_QUERY_INFO wants 384 bytes each way, got {} and {}",
                                req.in_size, req.out_size));
  const auto* in = static_cast<const uint8_t*>(req.in);
  std::string nqn;
  if (!wire::text(in, 76, 223, &nqn) || nqn.empty())
    return r.refuse("NQN at 76 is empty or not zero-terminated");
  r.result["nqn"] = nqn;
  // For a 20-character NQN this wants zeros in bytes 0..75 and 96..383, which includes the rest of
  // the NQN field.
  if (!wire::zeros(in, 0, 76) || !wire::zeros(in, 76 + nqn.size(), 384 - 76 - nqn.size()))
    return r.refuse("request bytes outside the NQN are not 0");
  std::optional<NvmeControllerNode> ctrl;
  // The loop has no early exit, so if two bound controllers share an NQN the later one in the list
  // is used.
  for (auto& c : list_nvme_controllers(*machine_))
    if (c.binding == NvmeBinding::kProduct && c.present && nqn_of(c) == nqn) ctrl = c;
  if (!ctrl) return r.refuse(fmt::format("no bound controller has NQN {}", nqn), 55);
  // Built apart from req.out, since input and output may be one buffer, and zeroed so that bytes
  // no field sets go out as 0.
  uint8_t reply[384] = {};
  // Until query_delay_ms has passed since the driver opened, the query succeeds but reports
  // capacity 0. With a delay of 500, a query at 200 ms sees 0 and one at 600 ms sees the real
  // size, so a caller has to ask again.
  const bool starting = std::chrono::steady_clock::now() - opened_ <
                        std::chrono::milliseconds(config_.query_delay_ms);
  const uint64_t cap = starting ? 0 : capacity_sectors(ctrl->config.size);
  wire::put64(reply, 0, Arena::register_phys(ctrl->index));
  wire::put64(reply, 16, cap);
  wire::put32(reply, 24, ctrl->instance);
  wire::put32(reply, 28, config_.nrq);
  wire::put16(reply, 32, static_cast<uint16_t>(config_.db_stride));
  // Set for all controllers by the configuration, or for this NQN alone once force_kmem has
  // recorded it.
  wire::put16(reply, 34, config_.forced_dblfwd || forcekmem_.count(nqn) ? 1 : 0);
  wire::put16(reply, 36, static_cast<uint16_t>(config_.qlen));
  wire::put16(reply, 38, static_cast<uint16_t>(config_.mdts));
  wire::put16(reply, 40, static_cast<uint16_t>(ctrl->config.lba_shift));
  wire::put16(reply, 42, 0);
  std::memcpy(reply + 76, nqn.data(), nqn.size());
  // Padded first because the copy below takes a fixed 40 bytes, whatever the model's own length.
  const std::string model = pad(ctrl->config.model, 40);
  std::memcpy(reply + 299, model.data(), 40);
  wire::put32(reply, 368, config_.timeout_ms);
  wire::put32(reply, 372, 1);
  std::memcpy(req.out, reply, 384);
  r.returned = 384;
  r.result.update(
      {{"instance", ctrl->instance}, {"capacity", cap}, {"controller", ctrl->config.name}});
  return 0;
}

// Serves three codes that share a 4-byte request and the check for a bound instance. Disable has
// no branch of its own: it succeeds once the instance is found and changes nothing.
uint32_t Driver::controller_request(const ControlRequest& req, Reply& r) {
  const auto* in = static_cast<const uint8_t*>(req.in);
  if (!sizes(req, 4, 0)) return r.bad_sizes(req, 4, 0);
  const uint32_t inst = wire::u32(in, 0);
  r.result["instance"] = inst;
  const int ctrl = controller_of_instance(inst);
  if (ctrl < 0) return r.refuse(fmt::format("instance {} is no bound controller", inst), 55);
  if (req.code == wire::kDblfwClear) {
    // Erasing an instance that has no set-up does nothing, so a repeated clear still succeeds.
    dblfw_.erase(inst);
  } else if (req.code == wire::kDealloc) {
    // Deallocates the drive's capacity; the metadata area behind it stays.
    const auto node = find_nvme_controller(*machine_, std::to_string(ctrl));
    const uint64_t bytes = capacity_sectors(node->config.size) * 512;
    int fd = ::open(node->image.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return r.refuse(fmt::format("cannot open {}", node->image), 1117);
    // Punching a hole frees the blocks and makes the range read as zeros; KEEP_SIZE leaves the
    // image's length alone. The descriptor is closed before the result is tested, so the failure
    // path does not leak it.
    int rc = ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, bytes);
    ::close(fd);
    if (rc != 0) return 1117;
    r.result["deallocated"] = bytes;
  }
  return 0;
}

// Only confirms that the instance exists, looking among bound controllers for the NVMe code and in
// blk_ for the block one. No state changes, and the drive-group id is journalled without being
// checked.
uint32_t Driver::reset(const ControlRequest& req, Reply& r) {
  const auto* in = static_cast<const uint8_t*>(req.in);
  if (!sizes(req, 8, 0)) return r.bad_sizes(req, 8, 0);
  const uint32_t dg = wire::u32(in, 0), inst = wire::u32(in, 4);
  r.result["dg_id"] = dg;
  r.result["instance"] = inst;
  const bool known =
      req.code == wire::kNvmeReset ? controller_of_instance(inst) >= 0 : blk_.count(inst) != 0;
  if (!known) return r.refuse(fmt::format("instance {} is not known", inst), 55);
  return 0;
}

uint32_t Driver::dblfw_setup(const ControlRequest& req, Reply& r) {
  const auto* in = static_cast<const uint8_t*>(req.in);
  if (!sizes(req, 12, 0)) return r.bad_sizes(req, 12, 0);
  const uint32_t inst = wire::u32(in, 0), queues = wire::u32(in, 4), dg = wire::u32(in, 8);
  // Recorded ahead of the checks, so the journal line of a refused request still shows the values
  // sent.
  r.result.update({{"instance", inst}, {"queues", queues}, {"dg_id", dg}});
  if (controller_of_instance(inst) < 0)
    return r.refuse(fmt::format("instance {} is no bound controller", inst), 55);
  if (queues == 0 || queues > 65) return r.refuse("queue count outside 1..65");
  // A second set-up for the same instance replaces the first; the clear code in controller_request
  // removes it.
  dblfw_[inst] = {queues, dg};
  return 0;
}

// Remembers the NQN without looking for a controller, so the mark may come before one is bound.
// Repeating it changes nothing, as forcekmem_ is a set. Its effect shows in the next query_info
// for that NQN.
uint32_t Driver::force_kmem(const ControlRequest& req, Reply& r) {
  const auto* in = static_cast<const uint8_t*>(req.in);
  if (!sizes(req, 223, 0)) return r.bad_sizes(req, 223, 0);
  std::string nqn;
  if (!wire::text(in, 0, 223, &nqn) || nqn.empty())
    return r.refuse("NQN is empty or not zero-terminated");
  if (!wire::zeros(in, nqn.size(), 223 - nqn.size()))
    return r.refuse("bytes behind the NQN are not 0");
  r.result["nqn"] = nqn;
  forcekmem_.insert(nqn);
  return 0;
}

// The NQN field here is 224 bytes, one more than in force_kmem, which puts the group id at 224 and
// the total at 228.
uint32_t Driver::pd_dgid_set(const ControlRequest& req, Reply& r) {
  const auto* in = static_cast<const uint8_t*>(req.in);
  if (!sizes(req, 228, 0)) return r.bad_sizes(req, 228, 0);
  std::string nqn;
  if (!wire::text(in, 0, 224, &nqn) || nqn.empty())
    return r.refuse("NQN is empty or not zero-terminated");
  if (!wire::zeros(in, nqn.size(), 224 - nqn.size()))
    return r.refuse("bytes behind the NQN are not 0");
  const uint32_t dg = wire::u32(in, 224);
  r.result.update({{"nqn", nqn}, {"dg_id", dg}});
  if (dg > 3) return r.refuse("drive-group id outside 0..3");
  // The latest id wins. Neither the controller nor the drive group has to exist.
  pd_dgid_[nqn] = dg;
  return 0;
}

}  // namespace simhost::kdriver
