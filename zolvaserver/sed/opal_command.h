#pragma once
// One ComPacket for a security send: ComPacket, Packet and SubPacket headers, the token
// payload and padding of the SubPacket to a multiple of four bytes. All header integers are
// written big-endian.

#include <array>
#include <cstdint>

#include "zolvaserver/sed/opal_data.h"

namespace zolva {

inline constexpr uint32_t kOpalHeaderBytes = 56;  // ComPacket 20 + Packet 24 + SubPacket 12

class COpalCommand {
 public:
  struct ComPacketHeader {
    uint32_t reserved = 0;
    std::array<uint8_t, 2> comid{};  // wire order, high byte first
    uint16_t comid_extension = 0;
    uint32_t outstanding_data = 0;
    uint32_t min_transfer = 0;
    uint32_t length = 0;
  };
  struct PacketHeader {
    uint32_t tsn = 0;  // TPer session number
    uint32_t hsn = 0;  // host session number
    uint32_t seq_number = 0;
    uint16_t reserved = 0;
    uint16_t ack_type = 0;
    uint32_t acknowledgement = 0;
    uint32_t length = 0;
  };
  struct SubPacketHeader {
    std::array<uint8_t, 6> reserved{};
    uint16_t kind = 0;  // 0: data
    uint32_t length = 0;
  };

  COpalCommand(uint16_t comid, uint32_t host_session, uint32_t tper_session);
  virtual ~COpalCommand() = default;
  COpalCommand(const COpalCommand&) = delete;
  COpalCommand& operator=(const COpalCommand&) = delete;

  virtual uint32_t encode_payload(uint8_t* buffer, uint32_t length) const;
  virtual uint32_t write_padding(uint8_t* buffer) const;
  virtual uint32_t payload_size() const;

  // Writes the whole ComPacket; returns the bytes written, or 0 (nothing written) when
  // `length` is below `total_length`. The caller zero-fills the transfer buffer first.
  uint32_t write_packet(uint8_t* buffer, uint32_t length);

  ComPacketHeader compacket;
  PacketHeader packet;
  SubPacketHeader subpacket;
  COpalCmdPayload payload;
  uint32_t pad_length = 0;
  uint32_t total_length = 0;  // the whole ComPacket with its 20-byte header
  uint16_t comid = 0;
  uint32_t host_session = 0;
  uint32_t tper_session = 0;
  int invoking_index = 0;  // UID table
  int method_index = 1;    // method table

 protected:
  // Resets the payload and sets its invoking and method UIDs from the tables.
  void start_payload();
};

// StartSession, invoked on the SMUID outside any session.
class CCmdStartSession : public COpalCommand {
 public:
  explicit CCmdStartSession(uint16_t comid);
  // Fills the payload. A non-empty `password` (read up to its terminating zero) adds the
  // HostChallenge derived from it. False, with the payload left empty, when the derivation
  // fails: a command with a made-up credential is never built.
  bool build_args(uint32_t host_session, int sp_index, int authority_index, bool write,
                  const char* password);
};

// Set on the Locking_GlobalRange object: its ReadLocked and WriteLocked columns.
class CLockGlobalRange : public COpalCommand {
 public:
  CLockGlobalRange(uint32_t host_session, uint32_t tper_session, uint16_t comid);
  void build_args(uint8_t read_locked, uint8_t write_locked);
};

// The EndOfSession token that closes a session.
class CCmdEndSession : public COpalCommand {
 public:
  CCmdEndSession(uint32_t host_session, uint32_t tper_session, uint16_t comid);
  uint32_t encode_payload(uint8_t* buffer, uint32_t length) const override;
  uint32_t write_padding(uint8_t* buffer) const override;
  uint32_t payload_size() const override;

  uint8_t end_token = kTokenEndOfSession;
};

}  // namespace zolva
