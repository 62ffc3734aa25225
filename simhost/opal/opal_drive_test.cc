/*
 * Drives the simulated Opal drive through its public calls with hand-built packets and checks the
 * replies down to single bytes. Payloads are written with opal_wire::Writer, framed by transfer()
 * and sent; the answer comes from a later security_receive() and is taken apart by payload_of()
 * and status_of(). To change the range, a test first opens a session, collects that answer, and
 * only then sends a Set with session number 4096, the default tper_session. The power-cycle test
 * goes through OpalDriveSet instead, and the redaction test needs no drive.
 */
#include "simhost/opal/opal_drive.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <thread>

#include "simhost/opal/opal_responder.h"
#include "simhost/opal/opal_wire.h"

namespace simhost {
namespace {

using opal_wire::get_be32;
using opal_wire::Writer;

// Equals the default base_comid of OpalDriveConfig, so a drive built without setting one accepts
// these packets.
constexpr uint16_t kComId = 0x07FE;
const std::vector<uint8_t> kSmuid = {0, 0, 0, 0, 0, 0, 0, 0xFF};
const std::vector<uint8_t> kStartSession = {0, 0, 0, 0, 0, 0, 0xFF, 0x02};
const std::vector<uint8_t> kLockingSp = {0, 0, 2, 5, 0, 0, 0, 2};
const std::vector<uint8_t> kAdminSp = {0, 0, 2, 5, 0, 0, 0, 1};
const std::vector<uint8_t> kAdmin1 = {0, 0, 0, 9, 0, 1, 0, 1};
const std::vector<uint8_t> kGlobalRange = {0, 0, 8, 2, 0, 0, 0, 1};
const std::vector<uint8_t> kSet = {0, 0, 0, 6, 0, 0, 0, 0x17};

// Derives the Admin1 key directly through OpenSSL: PBKDF2 over HMAC-SHA1, 75000 rounds, 32 bytes
// out. Salt, rounds and length must match the drive's own derivation, or the sessions expected to
// open with the right password fail.
std::vector<uint8_t> credential(const std::string& password) {
  const std::string salt = "zolva.opal.admin1.v1";
  std::vector<uint8_t> key(32);
  // The 20 is the salt's length in characters and has to change with its text.
  PKCS5_PBKDF2_HMAC_SHA1(password.data(), static_cast<int>(password.size()),
                         reinterpret_cast<const uint8_t*>(salt.data()), 20, 75000, 32, key.data());
  return key;
}

// Zero-fills the frame to a 4096-byte transfer. check_packet() accepts the extra bytes because it
// only needs the ComPacket to fit inside the transfer. A payload over 4040 bytes would be cut by
// the resize.
std::vector<uint8_t> transfer(uint32_t tsn, uint32_t hsn, const std::vector<uint8_t>& payload) {
  auto f = opal_wire::frame(kComId, tsn, hsn, payload);
  f.resize(4096, 0);
  return f;
}

// Builds a StartSession call sent with session numbers 0 and 0, since no session exists yet. The
// host session number 257 goes out as 82 01 01 and write as 00 or 01. Leaving out the challenge
// (name 0) or the Admin1 authority (name 3) gives the missing-credential and Anybody cases.
std::vector<uint8_t> start_session(const std::vector<uint8_t>& sp, bool write,
                                   const std::vector<uint8_t>* challenge, bool admin1 = true) {
  Writer w;
  w.token(0xF8).bytes(kSmuid).bytes(kStartSession).token(0xF0).uint(257).bytes(sp).uint(write);
  if (challenge) w.token(0xF2).uint(0).bytes(*challenge).token(0xF3);
  if (admin1) w.token(0xF2).uint(3).bytes(kAdmin1).token(0xF3);
  w.token(0xF1).token(0xF9).status_list(0);
  return transfer(0, 0, w.out);
}

// Writes 0 to columns 7 and 8 of the global range in one Set. Both are needed because locked()
// stays true while either ReadLocked or WriteLocked is set. The host session number is fixed at
// 257, the one start_session() proposes.
std::vector<uint8_t> set_unlocked(uint32_t tsn) {
  Writer w;
  w.token(0xF8).bytes(kGlobalRange).bytes(kSet).token(0xF0).token(0xF2).uint(1).token(0xF0);
  w.token(0xF2).uint(7).uint(0).token(0xF3).token(0xF2).uint(8).uint(0).token(0xF3);
  w.token(0xF1).token(0xF3).token(0xF1).token(0xF9).status_list(0);
  return transfer(tsn, 257, w.out);
}

// The answer's payload (after the 56 header bytes, SubPacket Length long).
std::vector<uint8_t> payload_of(const OpalReply& r) {
  // Offset 52 holds the SubPacket Length, which leaves out the padding. The reply must hold at
  // least 56 bytes, so a refused request must not get this far.
  const uint32_t n = get_be32(r.data.data() + 52);
  return {r.data.begin() + 56, r.data.begin() + 56 + n};
}

// Works only on a payload that ends in a status list: in F0 01 00 00 F1 the status is fourth from
// the end. The one-byte end-of-session answer FA has no status to read.
uint8_t status_of(const OpalReply& r) {
  const auto p = payload_of(r);
  return p[p.size() - 4];  // F0 status 00 00 F1
}

// Locking is still enabled here because a password is set; only the lock flags start clear.
OpalDriveConfig unlocked(const std::string& password) {
  OpalDriveConfig c;
  c.password = password;
  return c;
}

OpalDriveConfig unsupported() {
  OpalDriveConfig c;
  c.supported = false;
  return c;
}

OpalDriveConfig locked(const std::string& password) {
  OpalDriveConfig c;
  c.locked = true;
  c.password = password;
  return c;
}

TEST(SimOpalDrive, DiscoveryReportsOpal2AndTheLockState) {
  struct Case {
    OpalDriveConfig config;
    uint8_t flags;
  } cases[] = {
      {locked("pw"), 0x0F},
      {unlocked("pw"), 0x0B},
      {OpalDriveConfig{}, 0x09},  // factory drive: locking not enabled
  };
  // The expected flags differ in two bits: 0x04 is set only for the locked drive, and 0x02 only
  // where a password or a locked start enables locking.
  for (const auto& c : cases) {
    OpalDrive d(c.config);
    const auto r = d.security_receive(1, 1, 2048);
    ASSERT_EQ(r.error, 0u);
    ASSERT_EQ(r.data.size(), 2048u);
    const uint8_t* p = r.data.data();
    // The length field does not count its own 4 bytes: a 48-byte header and descriptors of 16, 16
    // and 20 make 100, so it reads 96. The descriptors therefore start at 48, 64 and 80.
    EXPECT_EQ(get_be32(p), 48u + 16 + 16 + 20 - 4);
    EXPECT_EQ(opal_wire::get_be16(p + 48), 0x0001);
    EXPECT_EQ(opal_wire::get_be16(p + 64), 0x0002);
    EXPECT_EQ(p[64 + 4], c.flags);
    EXPECT_EQ(opal_wire::get_be16(p + 80), 0x0203);
    EXPECT_EQ(opal_wire::get_be16(p + 84), kComId);
  }
  OpalDrive none(unsupported());
  EXPECT_EQ(none.security_receive(1, 1, 2048).error, kOpalErrorNotSupported);
  EXPECT_EQ(none.security_send(1, kComId, start_session(kLockingSp, true, nullptr)).error,
            kOpalErrorNotSupported);
}

TEST(SimOpalDrive, StrictAboutProtocolComIdAndHeaders) {
  OpalDrive d(locked("pw"));
  const auto good = start_session(kLockingSp, true, nullptr);
  auto bad_header = good;
  bad_header[8] = 1;  // OutstandingData
  // The five requests run in order against one drive: wrong protocol, wrong ComID on a send, a
  // header field that must be 0, wrong ComID on a receive, and a Set for session 4096 while none
  // is open.
  for (const auto& r : {d.security_send(2, kComId, good), d.security_send(1, 0x0800, good),
                        d.security_send(1, kComId, bad_header), d.security_receive(1, 0x0800, 4096),
                        d.security_send(1, kComId, set_unlocked(4096))}) {
    EXPECT_EQ(r.error, kOpalErrorInvalidParameter);
    EXPECT_FALSE(r.violation.empty());
  }
  EXPECT_TRUE(d.locked());
}

TEST(SimOpalDrive, SessionAndSetUnlock) {
  OpalDrive d(locked(""));  // an empty Admin1 credential: the session needs no challenge
  ASSERT_EQ(d.security_send(1, kComId, start_session(kLockingSp, true, nullptr)).error, 0u);
  const auto sync = d.security_receive(1, kComId, 4096);
  EXPECT_EQ(
      payload_of(sync),
      (std::vector<uint8_t>{0xF8, 0xA8, 0,    0,    0,    0,    0,    0,    0,    0xFF, 0xA8,
                            0,    0,    0,    0,    0,    0,    0xFF, 0x03, 0xF0, 0x82, 0x01,
                            0x01, 0x82, 0x10, 0x00, 0xF1, 0xF9, 0xF0, 0,    0,    0,    0xF1}));
  EXPECT_EQ(status_of(sync), 0);
  ASSERT_TRUE(d.session_open());

  // A second StartSession while one is open is answered SP_BUSY.
  ASSERT_EQ(d.security_send(1, kComId, start_session(kLockingSp, true, nullptr)).error, 0u);
  // The refusal leaves the first session open, which the Set below relies on.
  EXPECT_EQ(status_of(d.security_receive(1, kComId, 4096)), 0x03);

  // Starts as true so that the false checked later can come only from the listener.
  bool reported = true;
  d.set_lock_listener([&reported](bool locked) { reported = locked; });
  ASSERT_EQ(d.security_send(1, kComId, set_unlocked(4096)).error, 0u);
  const auto set = d.security_receive(1, kComId, 4096);
  EXPECT_EQ(payload_of(set), (std::vector<uint8_t>{0xF0, 0xF1, 0xF9, 0xF0, 0, 0, 0, 0xF1}));
  EXPECT_EQ(get_be32(set.data.data() + 20), 4096u);  // the session's TSN and HSN
  EXPECT_EQ(get_be32(set.data.data() + 24), 257u);
  EXPECT_FALSE(d.locked());
  EXPECT_FALSE(reported);

  ASSERT_EQ(d.security_send(1, kComId, transfer(4096, 257, {0xFA})).error, 0u);
  EXPECT_EQ(payload_of(d.security_receive(1, kComId, 4096)), std::vector<uint8_t>{0xFA});
  EXPECT_FALSE(d.session_open());
}

TEST(SimOpalDrive, RefusedSessionsAndSets) {
  const auto right = credential("pw");
  const auto wrong = credential("other");
  OpalDrive d(locked("pw"));
  // Sends one packet and returns the status of its answer. The end-of-session packet is sent
  // without it below, because that answer carries no status list.
  auto exchange = [&d](const std::vector<uint8_t>& packet) {
    EXPECT_EQ(d.security_send(1, kComId, packet).error, 0u);
    return status_of(d.security_receive(1, kComId, 4096));
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    uint8_t status;
  } cases[] = {
      {"wrong credential", start_session(kLockingSp, true, &wrong), 0x01},
      {"no credential", start_session(kLockingSp, true, nullptr), 0x01},
      {"admin SP", start_session(kAdminSp, true, &right), 0x0C},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exchange(c.packet), c.status) << c.name;
    EXPECT_FALSE(d.session_open()) << c.name;
  }
  // The wrong and the absent credential count; the Admin SP attempt carries the right one and is
  // refused without adding to the count.
  EXPECT_EQ(d.failed_authentications(), 2u);
  // Sessions that may not write the range: read-only Admin1, and Anybody.
  for (const auto& packet : {start_session(kLockingSp, false, &right),
                             start_session(kLockingSp, true, nullptr, false)}) {
    ASSERT_EQ(exchange(packet), 0);
    EXPECT_EQ(exchange(set_unlocked(4096)), 0x01);
    EXPECT_TRUE(d.locked());
    // The session has to end before the next round, or that round's StartSession would be answered
    // SP_BUSY.
    ASSERT_EQ(d.security_send(1, kComId, transfer(4096, 257, {0xFA})).error, 0u);
    d.security_receive(1, kComId, 4096);
    EXPECT_FALSE(d.session_open());
  }
}

TEST(SimOpalDrive, EmptyComPacketUntilTheAnswerIsReady) {
  auto config = locked("");
  config.answer_delay_ms = 100;
  OpalDrive d(config);
  const auto none = d.security_receive(1, kComId, 4096);
  EXPECT_EQ(get_be32(none.data.data() + 16), 0u);
  EXPECT_EQ(get_be32(none.data.data() + 8), 0u);  // nothing outstanding

  ASSERT_EQ(d.security_send(1, kComId, start_session(kLockingSp, true, nullptr)).error, 0u);
  const auto early = d.security_receive(1, kComId, 4096);
  EXPECT_EQ(get_be32(early.data.data() + 16), 0u);
  EXPECT_EQ(get_be32(early.data.data() + 8), 1u);  // answer pending
  // Still inside the 100 ms delay: an empty answer is also filled up to the length asked for.
  const auto small = d.security_receive(1, kComId, 64);
  EXPECT_EQ(small.data.size(), 64u);
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  // The answer is ready but does not fit in 64 bytes. Its 33-byte payload and 56 header bytes make
  // 89, padded to 92, which MinTransfer tells the host. The answer is kept, so the larger receive
  // that follows still gets it.
  const auto too_small = d.security_receive(1, kComId, 64);
  EXPECT_EQ(get_be32(too_small.data.data() + 16), 0u);
  EXPECT_EQ(get_be32(too_small.data.data() + 12), 92u);  // MinTransfer
  const auto ready = d.security_receive(1, kComId, 4096);
  EXPECT_EQ(status_of(ready), 0);
}

TEST(SimOpalDrive, IsLockedFollowsReadAndWriteLocked) {
  OpalDrive d(locked("pw"));
  EXPECT_TRUE(d.is_locked(0, 512, false));
  EXPECT_TRUE(d.is_locked(1ull << 30, 512, true));
  // An empty range touches no byte, so it is not refused even on a locked drive.
  EXPECT_FALSE(d.is_locked(0, 0, true));
  OpalDrive open_drive(OpalDriveConfig{});
  EXPECT_FALSE(open_drive.is_locked(0, 512, true));
}

TEST(SimOpalDrive, LockAllIsAPowerCycle) {
  OpalDriveSet set;
  auto d = set.add("nvme0", locked(""));
  auto factory = set.add("nvme1", OpalDriveConfig{});
  OpalTransfer send{1, kComId, OpalDirection::send, {}, 0};
  const auto open = start_session(kLockingSp, true, nullptr);
  // OpalTransfer only views its data, so the packets are named locals that outlive the calls using
  // them.
  send.data = open;
  ASSERT_EQ(set.respond("nvme0", send).error, 0u);
  set.respond("nvme0", OpalTransfer{1, kComId, OpalDirection::receive, {}, 4096});
  const auto set_packet = set_unlocked(4096);
  send.data = set_packet;
  ASSERT_EQ(set.respond("nvme0", send).error, 0u);
  ASSERT_FALSE(d->locked());
  ASSERT_TRUE(d->session_open());

  int reports = 0;
  // Adds 1 for a lock and 100 for an unlock, so a total of 1 proves a single report that said
  // locked.
  d->set_lock_listener([&reports](bool locked) { reports += locked ? 1 : 100; });
  set.lock_all();
  EXPECT_TRUE(d->locked());
  EXPECT_FALSE(d->session_open());
  EXPECT_FALSE(factory->locked());
  EXPECT_EQ(reports, 1);
  EXPECT_EQ(set.respond("nvme9", send).error, kOpalErrorNotSupported);  // no drive there
}

TEST(SimOpalDrive, RedactsTheHostChallenge) {
  // No key byte is 0, so zeroing changes each of the 32 and the count of differing bytes is exact.
  const std::vector<uint8_t> key(32, 0x5A);
  const auto packet = start_session(kLockingSp, true, &key);
  const auto redacted = opal_redact_secrets(packet);
  ASSERT_EQ(redacted.size(), packet.size());
  EXPECT_EQ(std::search(redacted.begin(), redacted.end(), key.begin(), key.end()), redacted.end());
  size_t differing = 0;
  for (size_t i = 0; i < packet.size(); ++i) differing += packet[i] != redacted[i];
  EXPECT_EQ(differing, 32u);
  EXPECT_EQ(opal_redact_secrets(set_unlocked(4096)), set_unlocked(4096));
}

TEST(SimOpalDrive, MalformedNames) {
  EXPECT_EQ(parse_opal_malformed("truncated_tokens"), OpalMalformed::truncated_tokens);
  EXPECT_EQ(parse_opal_malformed("none"), OpalMalformed::none);
  // An unknown name gives nullopt and not none, so a caller can tell a typo from a request for
  // normal answers.
  EXPECT_EQ(parse_opal_malformed("bogus"), std::nullopt);
}

}  // namespace
}  // namespace simhost
