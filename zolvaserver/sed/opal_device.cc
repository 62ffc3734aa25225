/*
 * Takes one drive through discovery, session start, a change to the global locking range and
 * session end, using the invoker's security send and receive. Discovery has to run first: it fills
 * the feature records from which the lock state and the ComID of all later packets are read. The
 * session commands share one path, in which a packet is built in a wiped buffer, sent, and
 * replaced in that same buffer by the drive's answer. Return values report the transfer, while
 * `last_status` holds the drive's own verdict on a method.
 */
#include "zolvaserver/sed/opal_device.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "zolvaserver/platform/byte_order.h"
#include "zolvaserver/sed/opal_command.h"
#include "zolvaserver/sed/opal_errors.h"
#include "zolvaserver/sed/opal_response.h"
#include "zolvaserver/sed/opal_tables.h"

namespace zolva {

namespace {

constexpr uint8_t kSecurityProtocolTcg = 1;
constexpr uint16_t kDiscoveryComId = 1;
constexpr uint32_t kDiscoveryHeaderSize = 48;
constexpr uint16_t kFeatureEnterprise = 0x0100;
constexpr uint16_t kFeatureOpal1 = 0x0200;
constexpr uint16_t kFeatureOpal2 = 0x0203;
constexpr uint8_t kLockingEnabled = 0x02;
constexpr uint8_t kLocked = 0x04;

// A transfer buffer that is wiped when it goes: it carries credentials and session answers.
struct TransferBuffer {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(kOpalTransferSize, 0);
  // A plain memset just before the memory is freed may be removed by the compiler; OPENSSL_cleanse
  // is not.
  ~TransferBuffer() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
  uint8_t* data() { return bytes.data(); }
};

}  // namespace

CZolvaOpalDevice::CZolvaOpalDevice(std::shared_ptr<OpalControlPort> handle, uint32_t inst,
                                   OpalTiming timing)
    : instance(inst),
      invoker(std::make_unique<COpalWinInvoker>(std::move(handle))),
      timing_(timing) {}

uint32_t CZolvaOpalDevice::opal_discovery0() {
  std::vector<uint8_t> buf(kOpalDiscoverySize, 0);
  const uint32_t r = invoker->driver_security_receive(instance, buf.data(), kOpalDiscoverySize,
                                                      kSecurityProtocolTcg, kDiscoveryComId);
  // A failed receive leaves the records of an earlier discovery as they were.
  if (r != kOpalSuccess) return r;

  struct Record {
    uint16_t code;
    uint8_t* bytes;
    size_t size;
  };
  const Record records[] = {
      {0x0001, tper_feature.data(), tper_feature.size()},
      {0x0002, locking_feature.data(), locking_feature.size()},
      {0x0003, geometry_feature.data(), geometry_feature.size()},
      {kFeatureEnterprise, enterprise_feature.data(), enterprise_feature.size()},
      {kFeatureOpal1, opal1_feature.data(), opal1_feature.size()},
      {0x0201, single_user_feature.data(), single_user_feature.size()},
      {0x0202, datastore_feature.data(), datastore_feature.size()},
      {kFeatureOpal2, opal2_feature.data(), opal2_feature.size()},
  };
  // Cleared before the walk, so a repeated discovery keeps nothing the drive has stopped
  // reporting, and a descriptor shorter than its record leaves zeros behind it.
  for (const Record& rec : records) std::memset(rec.bytes, 0, rec.size);
  ssc_feature = 0;

  // The header's length is trusted only as far as the bytes received: a descriptor that
  // would cross the end of the buffer ends the walk.
  const uint32_t announced = be32(buf.data());
  for (uint32_t o = kDiscoveryHeaderSize; o + 4 <= kOpalDiscoverySize;) {
    const uint32_t len = buf[o + 3];
    // The announced length leaves out its own four bytes, so the data ends at announced + 4. A
    // descriptor with a body takes at least five bytes, so one that fits must start below
    // `announced`. A zero length byte also stops the walk, as in the zero-filled rest of the
    // buffer.
    if (len == 0 || o >= announced) break;
    if (o + 4 + len > kOpalDiscoverySize) break;
    const uint16_t code = be16(&buf[o]);
    for (const Record& rec : records) {
      if (rec.code != code) continue;
      // The four descriptor header bytes are left out, so byte 0 of a record is the first body
      // byte; the ComID and lock flag reads depend on that.
      std::memcpy(rec.bytes, &buf[o + 4], std::min<size_t>(rec.size, len));
      // The highest SSC code wins whatever the order: 0x0200 and 0x0203 give 0x0203 either way
      // round. Codes such as 0x0202 lie between them but name no SSC, so they are kept out by the
      // explicit list.
      if ((code == kFeatureEnterprise || code == kFeatureOpal1 || code == kFeatureOpal2) &&
          code > ssc_feature) {
        ssc_feature = code;
      }
    }
    o += 4 + len;
  }
  return kOpalSuccess;
}

uint16_t CZolvaOpalDevice::opal_base_comid() const {
  switch (ssc_feature) {
    case kFeatureEnterprise:
      return be16(enterprise_feature.data());
    case kFeatureOpal1:
      return be16(opal1_feature.data());
    case kFeatureOpal2:
      return be16(opal2_feature.data());
    default:
      return 0;
  }
}

bool CZolvaOpalDevice::opal_is_locked() const {
  if (ssc_feature != kFeatureEnterprise && ssc_feature != kFeatureOpal1 &&
      ssc_feature != kFeatureOpal2) {
    return false;
  }
  const uint8_t flags = locking_feature[0];
  return (flags & kLockingEnabled) != 0 && (flags & kLocked) != 0;
}

uint32_t CZolvaOpalDevice::await_answer(uint8_t* buffer,
                                        std::chrono::steady_clock::time_point sent) {
  // The limit runs from before the send, so time spent in the send and in the first wait counts
  // towards it.
  const auto deadline = sent + timing_.total_wait;
  std::this_thread::sleep_for(timing_.first_wait);
  for (;;) {
    // Cleared on every round, so the length tested below cannot be left over from an earlier
    // receive.
    std::memset(buffer, 0, kOpalTransferSize);
    const uint32_t r = invoker->driver_security_receive(instance, buffer, kOpalTransferSize,
                                                        kSecurityProtocolTcg, opal_base_comid());
    if (r != kOpalSuccess) return r;
    // An empty ComPacket (Length 0) means the drive has no answer ready yet.
    if (be32(buffer + 16) != 0) return kOpalSuccess;
    // Gives up when the next poll would fall after the deadline. With the default timing that is
    // once more than 2950 ms have passed, since 50 more would exceed 3000. At least one receive is
    // made whatever the timing.
    if (std::chrono::steady_clock::now() + timing_.poll_interval > deadline) return kOpalTimeout;
    std::this_thread::sleep_for(timing_.poll_interval);
  }
}

uint32_t CZolvaOpalDevice::exchange(uint8_t* buffer) {
  const auto sent = std::chrono::steady_clock::now();
  const uint32_t r = invoker->driver_security_send(instance, buffer, kOpalTransferSize,
                                                   kSecurityProtocolTcg, opal_base_comid());
  // Wiped whether or not the send worked, as the request may carry a credential and the buffer is
  // about to be reused.
  OPENSSL_cleanse(buffer, kOpalTransferSize);
  if (r != kOpalSuccess) return r;
  return await_answer(buffer, sent);
}

uint32_t CZolvaOpalDevice::opal_start_session(uint32_t& tper_session_out, uint32_t host_session,
                                              int sp_index, bool write, const char* password) {
  TransferBuffer buf;
  {
    // The block ends the command's life before the exchange, so it does not stay in memory through
    // a wait that can last seconds.
    CCmdStartSession cmd(opal_base_comid());
    if (!cmd.build_args(host_session, sp_index, kUidAdmin1, write, password)) {
      return kOpalInternalError;  // no credential: nothing is sent
    }
    if (cmd.write_packet(buf.data(), kOpalTransferSize) == 0) return kOpalInternalError;
  }
  const uint32_t r = exchange(buf.data());
  if (r != kOpalSuccess) {
    tper_session_out = 0;
    return r;
  }
  COpalSessionResp answer(buf.data(), kOpalTransferSize);
  // Set only after a completed exchange; after a failed one it still holds the previous value, so
  // callers check the return value first.
  last_status = answer.status();
  if (last_status == kOpalStatusSuccess) {
    tper_session_out = sync_session_tsn(answer, host_session);
  }
  return kOpalSuccess;
}

uint32_t CZolvaOpalDevice::opal_unlock_global_range(const char* password) {
  // Must start at 0, because a refused session leaves it untouched and the check below relies on
  // it.
  uint32_t tper_session = 0;
  uint32_t r = opal_start_session(tper_session, kOpalHostSession, kUidLockingSp, true, password);
  if (r != kOpalSuccess) return r;
  // A refused session, or an answer that names no session of ours: nothing to end.
  if (last_status != kOpalStatusSuccess || tper_session == 0) return kOpalLogonNotGranted;

  TransferBuffer buf;
  CLockGlobalRange cmd(kOpalHostSession, tper_session, opal_base_comid());
  cmd.build_args(0, 0);
  cmd.write_packet(buf.data(), kOpalTransferSize);
  r = exchange(buf.data());
  if (r == kOpalSuccess) {
    COpalMethodResp answer(buf.data(), kOpalTransferSize);
    last_status = answer.status();
    // A refused Set becomes 1359, which keeps it apart from the 1380 of a refused session.
    if (last_status != kOpalStatusSuccess) r = kOpalInternalError;
  }
  // Reached after a failed Set too, so an opened session is not left open without an attempt to
  // end it. The outcome of this step does not alter `r` or `last_status`.
  opal_end_session(kOpalHostSession, tper_session);
  return r;
}

void CZolvaOpalDevice::opal_end_session(uint32_t host_session, uint32_t tper_session) {
  TransferBuffer buf;
  CCmdEndSession cmd(host_session, tper_session, opal_base_comid());
  // The exchange still waits for the drive's answer, so ending a session can take as long as any
  // other command.
  cmd.write_packet(buf.data(), kOpalTransferSize);
  exchange(buf.data());  // the answer is not read
}

}  // namespace zolva
