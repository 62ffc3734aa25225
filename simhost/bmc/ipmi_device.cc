/*
 * Sends one request through the kernel's IPMI device and waits for the response that carries its
 * message id. Each call opens its own descriptor and keeps no state afterwards. One deadline
 * covers the whole wait, and the caller's answer is written only on success.
 */
#include "simhost/bmc/ipmi_device.h"

#include <fcntl.h>
#include <linux/ipmi.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

namespace simhost {
namespace {

// Closes the descriptor on every return path. Copying is deleted because two owners would close
// the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

int ipmi_device_request(const std::string& device_path, const BmcRequest& r, BmcAnswer* answer,
                        int timeout_ms) {
  if (!answer || r.data.size() > IPMI_MAX_MSG_LENGTH) return -EINVAL;
  const Fd fd(::open(device_path.c_str(), O_RDWR | O_CLOEXEC));
  if (fd.get() < 0) return -errno;

  // Both address forms are declared out here because req.addr points into one of them until the
  // send below.
  ipmi_system_interface_addr si{};
  ipmi_ipmb_addr ipmb{};
  ipmi_req req{};
  if (r.responder == 0x20 && r.bus == 0) {
    si.addr_type = IPMI_SYSTEM_INTERFACE_ADDR_TYPE;
    si.channel = IPMI_BMC_CHANNEL;
    si.lun = r.lun;
    req.addr = reinterpret_cast<unsigned char*>(&si);
    req.addr_len = sizeof si;
  } else {
    ipmb.addr_type = IPMI_IPMB_ADDR_TYPE;
    ipmb.channel = r.bus;
    ipmb.slave_addr = r.responder;
    ipmb.lun = r.lun;
    req.addr = reinterpret_cast<unsigned char*>(&ipmb);
    req.addr_len = sizeof ipmb;
  }
  // The kernel structure takes a non-const data pointer, hence a copy of the const request's
  // bytes.
  std::vector<uint8_t> out = r.data;
  // A fixed id is enough, as this descriptor sends a single request.
  req.msgid = 1;
  req.msg.netfn = r.netfn;
  req.msg.cmd = r.cmd;
  req.msg.data = out.data();
  req.msg.data_len = static_cast<unsigned short>(out.size());
  if (::ioctl(fd.get(), IPMICTL_SEND_COMMAND, &req) < 0) return -errno;

  // Wait for the answer to this request; other messages on the device are passed over.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // Recomputed each round so that skipped messages do not extend the wait: with 5000 ms allowed
    // and one passed over after 1200, poll gets about 3800.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return -ETIMEDOUT;
    pollfd p{fd.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return -errno;
    if (ready == 0) return -ETIMEDOUT;

    // One byte more than the largest message, for the completion code in front.
    uint8_t buf[IPMI_MAX_MSG_LENGTH + 1];
    ipmi_addr from{};
    ipmi_recv recv{};
    recv.addr = reinterpret_cast<unsigned char*>(&from);
    recv.addr_len = sizeof from;
    recv.msg.data = buf;
    recv.msg.data_len = sizeof buf;
    // The truncating receive still delivers a message too long for the buffer and reports
    // EMSGSIZE, so that error is not a failure here.
    if (::ioctl(fd.get(), IPMICTL_RECEIVE_MSG_TRUNC, &recv) < 0 && errno != EMSGSIZE) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return -errno;
    }
    if (recv.recv_type != IPMI_RESPONSE_RECV_TYPE || recv.msgid != req.msgid) continue;
    // The first byte is the completion code, so an empty response cannot be used; a length of 1
    // gives empty data.
    if (recv.msg.data_len < 1) return -EPROTO;
    answer->delivered = true;
    answer->ccode = buf[0];
    answer->data.assign(buf + 1, buf + recv.msg.data_len);
    return 0;
  }
}

}  // namespace simhost
