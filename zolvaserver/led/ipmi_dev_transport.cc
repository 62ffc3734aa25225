/*
 * Sends one raw IPMI request at a time through the kernel's device file and waits for its answer.
 * cmdraw() opens the device if needed, picks the address form, sends under a fresh message id and
 * polls until the response with that id arrives or time runs out. The descriptor then stays open,
 * even after an error, until close() or the destructor. Nothing here locks the descriptor or the
 * id counter, so callers must serialise their calls.
 */
#include "zolvaserver/led/ipmi_dev_transport.h"

#include <fcntl.h>
#include <linux/ipmi.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace zolva {

IpmiDevTransport::IpmiDevTransport(std::string device_path, int timeout_ms)
    : path_(std::move(device_path)), timeout_ms_(timeout_ms) {}

IpmiDevTransport::~IpmiDevTransport() {
  close();
}

void IpmiDevTransport::close() {
  if (fd_ >= 0) ::close(fd_);
  // The -1 makes a second close() harmless and lets the next cmdraw() open the device again.
  fd_ = -1;
}

int IpmiDevTransport::cmdraw(uint8_t cmd, uint8_t netfn, uint8_t lun, uint8_t sa, uint8_t bus,
                             const uint8_t* sdata, int slen, uint8_t* rdata, int* rlen,
                             uint8_t* ccode) {
  // *rlen is the room in rdata on entry and the number of bytes copied on success.
  if (slen < 0 || slen > IPMI_MAX_MSG_LENGTH || !rlen || *rlen < 0 || !ccode) return -EINVAL;
  if (fd_ < 0) {
    fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0) return -errno;
  }

  // req only points to the address, so both forms are declared outside the branches to outlive
  // them.
  ipmi_system_interface_addr si{};
  ipmi_ipmb_addr ipmb{};
  ipmi_req req{};
  if (sa == 0x20 && bus == 0) {
    si.addr_type = IPMI_SYSTEM_INTERFACE_ADDR_TYPE;
    si.channel = IPMI_BMC_CHANNEL;
    si.lun = lun;
    req.addr = reinterpret_cast<unsigned char*>(&si);
    req.addr_len = sizeof si;
  } else {
    ipmb.addr_type = IPMI_IPMB_ADDR_TYPE;
    ipmb.channel = bus;
    ipmb.slave_addr = sa;
    ipmb.lun = lun;
    req.addr = reinterpret_cast<unsigned char*>(&ipmb);
    req.addr_len = sizeof ipmb;
  }
  std::vector<uint8_t> out(sdata, sdata + slen);
  req.msgid = next_msgid_++;
  req.msg.netfn = netfn;
  req.msg.cmd = cmd;
  req.msg.data = out.data();
  req.msg.data_len = static_cast<unsigned short>(slen);
  if (::ioctl(fd_, IPMICTL_SEND_COMMAND, &req) < 0) return -errno;

  // Wait for the answer to this request; other messages on the device are passed over.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms_);
  for (;;) {
    // The time left is computed anew each round, so interruptions and foreign messages cannot
    // stretch the limit: with 5000 ms, a message passed over after 1200 ms leaves 3800.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return -ETIMEDOUT;
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return -errno;
    if (ready == 0) return -ETIMEDOUT;

    uint8_t buf[IPMI_MAX_MSG_LENGTH + 1];
    ipmi_addr from{};
    ipmi_recv recv{};
    recv.addr = reinterpret_cast<unsigned char*>(&from);
    recv.addr_len = sizeof from;
    recv.msg.data = buf;
    recv.msg.data_len = sizeof buf;
    // EMSGSIZE still delivers the message, cut to the buffer, so it is not treated as a failure.
    if (::ioctl(fd_, IPMICTL_RECEIVE_MSG_TRUNC, &recv) < 0 && errno != EMSGSIZE) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return -errno;
    }
    // The id check also drops a late answer to an earlier request that had timed out.
    if (recv.recv_type != IPMI_RESPONSE_RECV_TYPE || recv.msgid != req.msgid) continue;
    if (recv.msg.data_len < 1) return -EPROTO;
    *ccode = buf[0];
    // The first byte was the completion code: 8 bytes received give at most 7 of data, fewer if
    // the caller's room is smaller.
    const int n = std::min<int>(recv.msg.data_len - 1, *rlen);
    if (n > 0) std::memcpy(rdata, buf + 1, static_cast<size_t>(n));
    *rlen = n;
    return 0;
  }
}

}  // namespace zolva
