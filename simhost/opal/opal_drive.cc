/*
 * Simulates the drive's end of the TCG Opal protocol: discovery, one session at a time, and a Set
 * that locks or unlocks the global range. security_send checks a packet, runs its method at once
 * and stores the framed answer in pending_; security_receive hands that answer out after the
 * configured delay. A host therefore sends StartSession, fetches the answer, and uses the session
 * numbers from it in later packets. Lock flags, session and pending answer are shared under
 * mutex_, which the entry points take and the protocol helpers expect to be held. Configured
 * malformations are applied to otherwise regular answers.
 */
#include "simhost/opal/opal_drive.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>

#include "simhost/opal/opal_wire.h"

namespace simhost {

using opal_wire::Token;
using Type = opal_wire::Token::Type;

namespace {

constexpr uint8_t kProtocolTcg = 1;
constexpr uint16_t kDiscoveryComId = 1;
// Size at which the discovery data is built, before it is fitted to the length the host asked for.
constexpr uint32_t kDiscoverySize = 2048;

// Method status values.
constexpr uint8_t kSuccess = 0x00;
constexpr uint8_t kNotAuthorized = 0x01;
constexpr uint8_t kSpBusy = 0x03;
constexpr uint8_t kInvalidParameter = 0x0C;

using Uid = std::array<uint8_t, 8>;
constexpr Uid kSmuid = {0, 0, 0, 0, 0, 0, 0, 0xFF};
constexpr Uid kStartSession = {0, 0, 0, 0, 0, 0, 0xFF, 0x02};
constexpr Uid kSyncSession = {0, 0, 0, 0, 0, 0, 0xFF, 0x03};
constexpr Uid kLockingSp = {0, 0, 0x02, 0x05, 0, 0, 0, 0x02};
constexpr Uid kAdmin1 = {0, 0, 0, 0x09, 0, 0x01, 0, 0x01};
constexpr Uid kGlobalRange = {0, 0, 0x08, 0x02, 0, 0, 0, 0x01};
constexpr Uid kSet = {0, 0, 0, 0x06, 0, 0, 0, 0x17};

// The salt and iteration count with which the host derives Admin1's credential from the
// drive password (the drive's credential was set the same way).
constexpr std::array<uint8_t, 20> kSalt = {'z', 'o', 'l', 'v', 'a', '.', 'o', 'p', 'a', 'l',
                                           '.', 'a', 'd', 'm', 'i', 'n', '1', '.', 'v', '1'};
constexpr int kIterations = 75000;
constexpr int kCredentialSize = 32;

// The size is compared first because std::equal reads as many bytes from the token as the UID has.
bool is_uid(const Token& t, const Uid& uid) {
  return t.type == Type::bytes && t.bytes.size() == uid.size() &&
         std::equal(uid.begin(), uid.end(), t.bytes.begin());
}

// A method call: Call, invoking UID, method UID, argument list, EndOfData, status list.
bool is_call(const std::vector<Token>& t) {
  // The count is tested before any index is used, and callers rely on this check when they read
  // t[1] to t[3]. What the status list contains is not examined.
  return t.size() == 6 && t[0].type == Type::call && t[1].type == Type::bytes &&
         t[1].bytes.size() == 8 && t[2].type == Type::bytes && t[2].bytes.size() == 8 &&
         t[3].type == Type::list && t[4].type == Type::end_of_data && t[5].type == Type::list;
}

std::string hex(const std::vector<uint8_t>& b) {
  std::string s;
  for (uint8_t x : b) s += fmt::format("{:02X}", x);
  return s;
}

// The answer to StartSession is itself a method call on the SMUID, unlike the plain result built
// by method_result(). On failure the argument list stays empty, so hsn and tsn go unused.
std::vector<uint8_t> sync_session(uint8_t status, uint32_t hsn, uint32_t tsn) {
  opal_wire::Writer w;
  w.token(0xF8).bytes(kSmuid).bytes(kSyncSession).token(0xF0);
  if (status == kSuccess) w.uint(hsn).uint(tsn);
  w.token(0xF1).token(0xF9).status_list(status);
  return w.out;
}

// Carries an empty result list: the status is all that a Set answer reports.
std::vector<uint8_t> method_result(uint8_t status) {
  opal_wire::Writer w;
  w.token(0xF0).token(0xF1).token(0xF9).status_list(status);
  return w.out;
}

}  // namespace

// Later initialisers read config_ and locking_enabled_, so the class has to declare those members
// first. A supported drive with a password but locked = false starts enabled and unlocked; an
// unsupported one ignores both settings.
OpalDrive::OpalDrive(OpalDriveConfig config)
    : config_(std::move(config)),
      locking_enabled_(config_.supported && (config_.locked || !config_.password.empty())),
      read_locked_(locking_enabled_ && config_.locked),
      write_locked_(locking_enabled_ && config_.locked) {}

// Changes no state, so an answer still waiting in pending_ survives a refused transfer.
OpalReply OpalDrive::refuse(std::string violation) const {
  return OpalReply{kOpalErrorInvalidParameter, {}, std::move(violation)};
}

void OpalDrive::set_lock_listener(std::function<void(bool)> listener) {
  std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
}

// held must own mutex_ on entry and no longer does on return, so callers touch no shared state
// afterwards. The listener is copied under the lock and called outside it, which lets it call back
// into the drive without deadlock. It runs only when the locked state differs between before and
// after.
void OpalDrive::report(bool before, bool after, std::unique_lock<std::mutex>& held) {
  auto listener = listener_;
  held.unlock();
  if (before != after && listener) listener(after);
}

bool OpalDrive::locked() const {
  std::lock_guard lock(mutex_);
  return locked_now();
}

// The offset is ignored because the lock flags cover the whole drive. An empty transfer counts as
// not locked.
bool OpalDrive::is_locked(uint64_t, uint64_t length, bool write) const {
  std::lock_guard lock(mutex_);
  if (length == 0) return false;
  return write ? write_locked_ : read_locked_;
}

bool OpalDrive::session_open() const {
  std::lock_guard lock(mutex_);
  return session_.has_value();
}

uint32_t OpalDrive::failed_authentications() const {
  std::lock_guard lock(mutex_);
  return failed_authentications_;
}

uint32_t OpalDrive::sessions_started() const {
  std::lock_guard lock(mutex_);
  return sessions_started_;
}

void OpalDrive::lock_all() {
  std::unique_lock lock(mutex_);
  // Taken before the flags change, so that report() can tell whether this call locked anything.
  // Session and unread answer are dropped even when locking is not enabled.
  const bool before = locked_now();
  session_.reset();
  pending_.reset();
  if (locking_enabled_) read_locked_ = write_locked_ = true;
  report(before, locked_now(), lock);
}

// ---- Level 0 Discovery ----

std::vector<uint8_t> OpalDrive::discovery(uint32_t length) const {
  // Runs with mutex_ already held by security_receive(), so it must not take it again.
  std::vector<uint8_t> d(kDiscoverySize, 0);
  // Descriptors start after a 48-byte header, whose length field is filled in last because it
  // depends on where they end.
  size_t o = 48;
  auto feature = [&d, &o](uint16_t code, std::initializer_list<uint8_t> body, size_t size) {
    // size is the descriptor's full body length and may exceed the bytes given in body; the rest
    // keeps the buffer's zeros. o then moves past the four-byte descriptor header and the body.
    opal_wire::put_be16(&d[o], code);
    d[o + 2] = 0x10;  // version 1
    d[o + 3] = static_cast<uint8_t>(size);
    std::copy(body.begin(), body.end(), d.begin() + o + 4);
    o += 4 + size;
  };
  feature(0x0001, {0x11}, 12);  // TPer: sync, streaming
  // Enabled and locked gives 0x0F, enabled but unlocked 0x0B, and neither 0x09.
  const uint8_t flags = 0x01 | 0x08 | (locking_enabled_ ? 0x02 : 0) | (locked_now() ? 0x04 : 0);
  feature(0x0002, {flags}, 12);  // Locking: supported, media encryption, enabled, locked
  feature(0x0203,
          {static_cast<uint8_t>(config_.base_comid >> 8), static_cast<uint8_t>(config_.base_comid),
           0x00, 0x01, 0x00, 0x00, 0x04, 0x00, 0x08},
          16);  // Opal SSC 2.0: base ComID, one ComID, 4 admins, 8 users
  // The length does not count its own four bytes: the three descriptors end at 48 + 16 + 16 + 20 =
  // 100, so 96 is announced.
  uint32_t announced = static_cast<uint32_t>(o - 4);
  if (config_.malformed == OpalMalformed::discovery_overrun) {
    // Vendor descriptors up to the end, the last one running past it.
    while (o + 4 + 255 <= kDiscoverySize) feature(0xC000, {}, 255);
    // Seven fillers of 259 bytes move o from 100 to 1913. This last header still fits the 2048
    // bytes, but its announced 255-byte body would end at 2172.
    opal_wire::put_be16(&d[o], 0xC001);
    d[o + 3] = 255;
    announced = 0x00FFFFFF;
  }
  opal_wire::put_be32(&d[0], announced);
  opal_wire::put_be32(&d[4], 0x00000001);  // data structure revision
  // A shorter request receives a prefix whose length field still states the full size; a longer
  // one is padded with zeros.
  d.resize(length, 0);
  return d;
}

// ---- transfers ----

OpalReply OpalDrive::security_receive(uint8_t protocol, uint16_t comid, uint32_t length) {
  std::lock_guard lock(mutex_);
  if (!config_.supported) return OpalReply{kOpalErrorNotSupported, {}, {}};
  // Discovery needs no session and leaves a pending answer in place.
  if (protocol == kProtocolTcg && comid == kDiscoveryComId)
    return OpalReply{0, discovery(length), {}};
  if (protocol != kProtocolTcg) {
    return refuse(fmt::format("security receive on unsupported protocol {}", protocol));
  }
  if (comid != config_.base_comid) {
    return refuse(fmt::format("security receive on ComID {:#06x}, the drive's is {:#06x}", comid,
                              config_.base_comid));
  }
  if (length < 20) {
    return refuse(fmt::format("security receive of {} bytes holds no ComPacket", length));
  }
  std::vector<uint8_t> out;
  if (!pending_) {
    out = opal_wire::empty_compacket(comid, 0, 0);
  } else if (std::chrono::steady_clock::now() < pending_->ready_at) {
    // The answer stays pending here and in the next branch, so the host can poll again or come
    // back with a larger buffer.
    out = opal_wire::empty_compacket(comid, 1, 0);  // answer not ready yet
  } else if (pending_->compacket.size() > length) {
    const auto size = static_cast<uint32_t>(pending_->compacket.size());
    out = opal_wire::empty_compacket(comid, size, size);  // needs a larger transfer
  } else {
    // Handing the answer out consumes it: a second receive gets an empty ComPacket.
    out = std::move(pending_->compacket);
    pending_.reset();
  }
  out.resize(length, 0);
  return OpalReply{0, std::move(out), {}};
}

OpalReply OpalDrive::security_send(uint8_t protocol, uint16_t comid,
                                   std::span<const uint8_t> data) {
  std::unique_lock lock(mutex_);
  if (!config_.supported) return OpalReply{kOpalErrorNotSupported, {}, {}};
  if (protocol != kProtocolTcg) {
    return refuse(fmt::format("security send on unsupported protocol {}", protocol));
  }
  if (comid != config_.base_comid) {
    return refuse(fmt::format("security send on ComID {:#06x}, the drive's is {:#06x}", comid,
                              config_.base_comid));
  }
  opal_wire::Packet packet;
  std::string violation;
  if (!opal_wire::check_packet(data, comid, packet, violation)) return refuse(violation);

  // Read before the method runs, since a Set changes the flags that report() compares.
  const bool before = locked_now();
  std::vector<uint8_t> answer;
  // Both session numbers being zero marks a packet for the session manager. Any other pair has to
  // match the open session in both numbers.
  if (packet.tsn == 0 && packet.hsn == 0) {
    answer = session_manager_call(packet.payload, violation);
    if (violation.empty()) answer = opal_wire::frame(comid, 0, 0, answer);
  } else {
    if (!session_ || session_->tsn != packet.tsn || session_->hsn != packet.hsn) {
      return refuse(fmt::format("packet for TSN {} HSN {}, which is not an open session",
                                packet.tsn, packet.hsn));
    }
    const Session s = *session_;
    bool ended = false;
    answer = session_call(packet.payload, violation, ended);
    if (violation.empty()) answer = opal_wire::frame(comid, s.tsn, s.hsn, answer);
    // Closed only now because session_call() works on the open session.
    if (ended) session_.reset();
  }
  // A violation fails the send itself and leaves the flags and the earlier pending answer
  // unchanged. A method refused with a status is different: the send succeeds and the host finds
  // the status in the answer.
  if (!violation.empty()) return refuse(violation);
  // Replaces an answer the host has not fetched yet. The delay counts from here, after the method
  // has already taken effect.
  pending_ =
      Answer{spoil(std::move(answer)),
             std::chrono::steady_clock::now() + std::chrono::milliseconds(config_.answer_delay_ms)};
  report(before, locked_now(), lock);
  return OpalReply{};
}

// ---- methods ----

std::vector<uint8_t> OpalDrive::session_manager_call(std::span<const uint8_t> payload,
                                                     std::string& violation) {
  // Packets that are not a StartSession call set violation; a StartSession with unacceptable
  // arguments gets a SyncSession carrying an error status instead.
  std::vector<Token> t;
  std::string error;
  if (!opal_wire::parse_tokens(payload, t, error)) {
    violation = "Session Manager call: " + error;
    return {};
  }
  if (!is_call(t) || !is_uid(t[1], kSmuid)) {
    violation = "Session Manager packet is not a method call on the SMUID";
    return {};
  }
  if (!is_uid(t[2], kStartSession)) {
    violation = "Session Manager method " + hex(t[2].bytes) + " is not supported";
    return {};
  }
  // Required: HostSessionID, SPID, Write; optional named: 0 HostChallenge, 3 authority.
  const auto& args = t[3].items;
  // The upper bound makes the later cast to 32 bits lossless. A nonzero host number also keeps the
  // session's packets apart from session manager packets, where both numbers are zero.
  if (args.size() < 3 || args[0].type != Type::integer || args[0].integer == 0 ||
      args[0].integer > 0xFFFFFFFF || args[1].type != Type::bytes || args[1].bytes.size() != 8 ||
      args[2].type != Type::integer || args[2].integer > 1) {
    return sync_session(kInvalidParameter, 0, 0);
  }
  // Both pointers refer into t and are valid until this function returns. If a name is repeated
  // the last value counts, and integer names other than 0 and 3 are passed over.
  const std::vector<uint8_t>* challenge = nullptr;
  const Token* authority = nullptr;
  for (size_t i = 3; i < args.size(); ++i) {
    const Token& a = args[i];
    if (a.type != Type::name || a.items[0].type != Type::integer) {
      return sync_session(kInvalidParameter, 0, 0);
    }
    const Token& v = a.items[1];
    if (a.items[0].integer == 0) {
      if (v.type != Type::bytes) return sync_session(kInvalidParameter, 0, 0);
      challenge = &v.bytes;
    } else if (a.items[0].integer == 3) {
      if (v.type != Type::bytes || v.bytes.size() != 8)
        return sync_session(kInvalidParameter, 0, 0);
      authority = &v;
    }
  }
  if (!is_uid(args[1], kLockingSp)) return sync_session(kInvalidParameter, 0, 0);
  // Tested before the credential, so an attempt made while a session is open does not raise
  // failed_authentications_.
  if (session_) return sync_session(kSpBusy, 0, 0);
  // Without an authority the session still opens, but with admin1 false, and session_call() then
  // answers a well-formed Set with kNotAuthorized.
  const bool admin1 = authority != nullptr && is_uid(*authority, kAdmin1);
  if (authority != nullptr && !admin1) return sync_session(kNotAuthorized, 0, 0);
  if (admin1 && !credential_matches(challenge)) {
    ++failed_authentications_;
    return sync_session(kNotAuthorized, 0, 0);
  }
  const auto hsn = static_cast<uint32_t>(args[0].integer);
  // The drive's session number comes from the configuration and is the same for each session; the
  // host's number is the one it sent.
  session_ = Session{config_.tper_session, hsn, args[2].integer == 1, admin1};
  ++sessions_started_;
  return sync_session(kSuccess, hsn, config_.tper_session);
}

std::vector<uint8_t> OpalDrive::session_call(std::span<const uint8_t> payload,
                                             std::string& violation, bool& ended) {
  std::vector<Token> t;
  std::string error;
  if (!opal_wire::parse_tokens(payload, t, error)) {
    violation = "session packet: " + error;
    return {};
  }
  // Ending a session is answered with a lone token rather than a method result. ended tells
  // security_send() to drop the session once the answer is framed.
  if (t.size() == 1 && t[0].type == Type::end_of_session) {
    ended = true;
    return {0xFA};
  }
  if (!is_call(t)) {
    violation = "session packet is neither a method call nor EndOfSession";
    return {};
  }
  if (!is_uid(t[1], kGlobalRange) || !is_uid(t[2], kSet)) return method_result(kInvalidParameter);
  // Set[Values = [7 ReadLocked = b, 8 WriteLocked = b]]
  const auto& args = t[3].items;
  // The argument count is tested before args[0] is used. The single argument must be name 1 with a
  // list as its value.
  if (args.size() != 1 || args[0].type != Type::name || args[0].items[0].type != Type::integer ||
      args[0].items[0].integer != 1 || args[0].items[1].type != Type::list) {
    return method_result(kInvalidParameter);
  }
  // Optionals keep "not given" apart from false: a Set naming only column 7 leaves write_locked_
  // as it was. The flags are assigned after the whole list has passed, so a bad entry changes
  // neither of them.
  std::optional<bool> read, write;
  for (const Token& c : args[0].items[1].items) {
    if (c.type != Type::name || c.items[0].type != Type::integer ||
        c.items[1].type != Type::integer || c.items[1].integer > 1) {
      return method_result(kInvalidParameter);
    }
    if (c.items[0].integer == 7)
      read = c.items[1].integer == 1;
    else if (c.items[0].integer == 8)
      write = c.items[1].integer == 1;
    else
      return method_result(kInvalidParameter);
  }
  // Checked after the arguments, so a malformed Set reports kInvalidParameter even in a session
  // without write access. security_send() has made sure that session_ is set.
  if (!session_->write || !session_->admin1) return method_result(kNotAuthorized);
  // A configured failure status is returned before the flags are touched.
  if (config_.set_status != kSuccess) return method_result(config_.set_status);
  if (read) read_locked_ = *read;
  if (write) write_locked_ = *write;
  return method_result(kSuccess);
}

bool OpalDrive::credential_matches(const std::vector<uint8_t>* challenge) {
  // The derivation is slow on purpose in PBKDF2, so its result is kept after the first use. If it
  // fails, credential_ready_ stays false and the next attempt derives again.
  if (!credential_ready_) {
    if (!config_.password.empty()) {
      expected_credential_.resize(kCredentialSize);
      if (PKCS5_PBKDF2_HMAC_SHA1(config_.password.data(), static_cast<int>(config_.password.size()),
                                 kSalt.data(), kSalt.size(), kIterations, kCredentialSize,
                                 expected_credential_.data()) != 1) {
        return false;
      }
    }
    credential_ready_ = true;
  }
  const std::vector<uint8_t> none;
  // A missing challenge is compared as an empty one.
  const auto& given = challenge != nullptr ? *challenge : none;
  // CRYPTO_memcmp needs equal lengths, hence the size test first; its running time does not depend
  // on where the bytes differ.
  return given.size() == expected_credential_.size() &&
         CRYPTO_memcmp(given.data(), expected_credential_.data(), given.size()) == 0;
}

std::vector<uint8_t> OpalDrive::spoil(std::vector<uint8_t> c) const {
  switch (config_.malformed) {
    case OpalMalformed::compacket_length:
      // Overwrites the ComPacket's length field with a value far beyond the data that follows.
      opal_wire::put_be32(c.data() + 16, 0x00FFFF00);
      break;
    case OpalMalformed::truncated_tokens: {
      // The token bytes start at kHeaderBytes and n is their count, so the last one sits at
      // kHeaderBytes + n - 1. For the one-byte EndOfSession answer n drops from 1 to 0. The length
      // fields of the outer headers keep their values.
      const uint32_t n = opal_wire::get_be32(c.data() + 52);
      if (n > 0) {
        c[opal_wire::kHeaderBytes + n - 1] = 0;  // the final EndList is gone
        opal_wire::put_be32(c.data() + 52, n - 1);
      }
      break;
    }
    // discovery_overrun also ends up here, since it takes effect in discovery().
    default:
      break;
  }
  return c;
}

// ---- config names ----

std::optional<OpalMalformed> parse_opal_malformed(const std::string& text) {
  // Matching against opal_malformed_name() keeps both directions in step, but a new value must be
  // added to this list as well as to the switch. Unknown text gives nullopt, which differs from
  // the valid name "none".
  for (auto m : {OpalMalformed::none, OpalMalformed::compacket_length,
                 OpalMalformed::truncated_tokens, OpalMalformed::discovery_overrun}) {
    if (text == opal_malformed_name(m)) return m;
  }
  return std::nullopt;
}

const char* opal_malformed_name(OpalMalformed m) {
  switch (m) {
    case OpalMalformed::compacket_length:
      return "compacket_length";
    case OpalMalformed::truncated_tokens:
      return "truncated_tokens";
    case OpalMalformed::discovery_overrun:
      return "discovery_overrun";
    default:
      return "none";
  }
}

}  // namespace simhost
