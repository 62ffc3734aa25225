/*
 * Builds the packets that open a session, set the lock columns of the global range and end a
 * session. A constructor picks the invoking and method indexes, build_args turns them and its
 * parameters into the payload tree, and write_packet then measures the tree, fills the three
 * headers and writes everything out. It reaches the payload through virtual methods, which lets
 * the end-of-session command send a bare token instead of a method call and need no build_args.
 */
#include "zolvaserver/sed/opal_command.h"

#include <openssl/crypto.h>

#include <cstring>

#include "zolvaserver/sed/opal_pwd_hash.h"
#include "zolvaserver/sed/opal_tables.h"

namespace zolva {

namespace {

uint8_t* put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
  return p + 2;
}

uint8_t* put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  return p + 4;
}

// Names of the StartSession and Set parameters.
constexpr uint8_t kNameHostChallenge = 0;
constexpr uint8_t kNameHostSigningAuthority = 3;
// Outer name in the Set arguments; the two column numbers below are names inside its list.
constexpr uint8_t kNameValues = 1;
constexpr uint8_t kColumnReadLocked = 7;
constexpr uint8_t kColumnWriteLocked = 8;

std::unique_ptr<COpalData> uid_atom(int index) {
  auto atom = std::make_unique<COpalDataAtom>();
  atom->set_uid(opal_uid(index));
  return atom;
}

}  // namespace

COpalCommand::COpalCommand(uint16_t c, uint32_t hs, uint32_t ts)
    : comid(c), host_session(hs), tper_session(ts) {}

uint32_t COpalCommand::encode_payload(uint8_t* buffer, uint32_t length) const {
  return payload.encode(buffer, length);
}

uint32_t COpalCommand::write_padding(uint8_t* buffer) const {
  std::memset(buffer, 0, pad_length);
  return pad_length;
}

uint32_t COpalCommand::payload_size() const {
  return payload.encoded_size();
}

void COpalCommand::start_payload() {
  // Clearing first lets build_args run again on the same object without appending to the old
  // arguments.
  payload.reset();
  payload.invoking_uid.set_uid(opal_uid(invoking_index));
  payload.method_uid.set_uid(opal_method(method_index));
}

uint32_t COpalCommand::write_packet(uint8_t* buffer, uint32_t length) {
  compacket.comid = {static_cast<uint8_t>(comid >> 8), static_cast<uint8_t>(comid)};
  packet.tsn = tper_session;
  packet.hsn = host_session;

  // The headers go out before the payload, so the lengths are worked out up front. With n = 54, 54
  // + 12 = 66 rounds up to s = 68 and leaves 2 pad bytes; compacket.length is 92 and total_length
  // 112. The SubPacket length stays 54, without the padding.
  const uint32_t n = payload_size();
  subpacket.length = n;
  const uint32_t s = (n + 12 + 3) & ~3u;
  packet.length = s;
  pad_length = s - (n + 12);
  compacket.length = s + 24;
  total_length = s + 44;
  // total_length is already set here, so a call with a null buffer returns 0 but still tells the
  // size needed.
  if (buffer == nullptr || length < total_length) return 0;

  uint8_t* p = buffer;
  p = put32(p, compacket.reserved);
  *p++ = compacket.comid[0];
  *p++ = compacket.comid[1];
  p = put16(p, compacket.comid_extension);
  p = put32(p, compacket.outstanding_data);
  p = put32(p, compacket.min_transfer);
  p = put32(p, compacket.length);

  p = put32(p, packet.tsn);
  p = put32(p, packet.hsn);
  p = put32(p, packet.seq_number);
  p = put16(p, packet.reserved);
  p = put16(p, packet.ack_type);
  p = put32(p, packet.acknowledgement);
  p = put32(p, packet.length);

  std::memcpy(p, subpacket.reserved.data(), subpacket.reserved.size());
  p += subpacket.reserved.size();
  p = put16(p, subpacket.kind);
  p = put32(p, subpacket.length);

  p += encode_payload(p, length - kOpalHeaderBytes);
  p += write_padding(p);
  return static_cast<uint32_t>(p - buffer);
}

// ---- StartSession ----

CCmdStartSession::CCmdStartSession(uint16_t c) : COpalCommand(c, 0, 0) {
  invoking_index = kUidSmuid;
  method_index = kMethodStartSession;
}

bool CCmdStartSession::build_args(uint32_t hs, int sp_index, int authority_index, bool write,
                                  const char* password) {
  start_payload();
  auto& args = payload.arguments;
  args.append(COpalDataAtom(hs));
  args.append(uid_atom(sp_index));
  // The cast picks the one-byte constructor, so the flag is a one-byte tiny atom; the uint32_t
  // constructor would make it five bytes.
  args.append(COpalDataAtom(static_cast<uint8_t>(write ? 1 : 0)));

  if (password != nullptr && password[0] != '\0') {
    std::array<uint8_t, kOpalChallengeSize> challenge{};
    const auto salt = opal_password_salt();
    const int32_t r = COpalPwdHash_Win32().pbkdf2(
        reinterpret_cast<const uint8_t*>(password), static_cast<uint32_t>(std::strlen(password)),
        kOpalPasswordIterations, salt.data(), static_cast<uint32_t>(salt.size()), challenge.data(),
        static_cast<uint32_t>(challenge.size()));
    if (r != 0) {
      OPENSSL_cleanse(challenge.data(), challenge.size());
      payload.reset();
      return false;
    }
    args.append(std::make_unique<COpalNamePair>(
        COpalDataAtom(kNameHostChallenge),
        std::make_unique<COpalDataAtom>(challenge.data(), kOpalChallengeSize)));
    // The atom holds its own copy and wipes it in its destructor, so the local one can go now.
    OPENSSL_cleanse(challenge.data(), challenge.size());
  }
  args.append(std::make_unique<COpalNamePair>(COpalDataAtom(kNameHostSigningAuthority),
                                              uid_atom(authority_index)));
  return true;
}

// ---- Set on the global locking range ----

CLockGlobalRange::CLockGlobalRange(uint32_t hs, uint32_t ts, uint16_t c) : COpalCommand(c, hs, ts) {
  invoking_index = kUidLockingGlobalRange;
  method_index = kMethodSet;
}

void CLockGlobalRange::build_args(uint8_t read_locked, uint8_t write_locked) {
  start_payload();
  auto columns = std::make_unique<COpalList>();
  // Both columns sit in a list that is itself the value of kNameValues; locking both encodes as F2
  // 01 F0 F2 07 01 F3 F2 08 01 F3 F1 F3.
  columns->append(std::make_unique<COpalNamePair>(COpalDataAtom(kColumnReadLocked),
                                                  std::make_unique<COpalDataAtom>(read_locked)));
  columns->append(std::make_unique<COpalNamePair>(COpalDataAtom(kColumnWriteLocked),
                                                  std::make_unique<COpalDataAtom>(write_locked)));
  payload.arguments.append(
      std::make_unique<COpalNamePair>(COpalDataAtom(kNameValues), std::move(columns)));
}

// ---- EndSession ----

CCmdEndSession::CCmdEndSession(uint32_t hs, uint32_t ts, uint16_t c) : COpalCommand(c, hs, ts) {}

uint32_t CCmdEndSession::encode_payload(uint8_t* buffer, uint32_t length) const {
  if (length < 1) return 0;
  buffer[0] = end_token;
  return 1;
}

// Leaves out the 3 pad bytes that pad_length counts for the one-byte payload, so write_packet
// returns 57 while total_length is 60. The last bytes are the zeros the caller put in the buffer.
uint32_t CCmdEndSession::write_padding(uint8_t*) const {
  return 0;
}

uint32_t CCmdEndSession::payload_size() const {
  return 1;
}

}  // namespace zolva
