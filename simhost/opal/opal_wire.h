#pragma once
// The simulated drive's own reading and writing of TCG Storage ComPackets and token streams.
// Written from the token grammar and the header layouts, independently of the service's
// encoders, so that a wrong byte on either side fails a test.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace simhost::opal_wire {

struct Token {
  enum class Type { integer, bytes, list, name, call, end_of_data, end_of_session };
  Type type = Type::integer;
  uint64_t integer = 0;        // integers of up to 8 bytes
  std::vector<uint8_t> bytes;  // byte sequences
  size_t offset = 0;           // where the bytes' data starts in the stream
  std::vector<Token> items;    // list elements; a name holds [name, value]
};

// Parses a whole token stream. False, with a reason, when it is malformed or uses a form the
// drive does not accept (continued or long atoms, integers over 8 bytes).
bool parse_tokens(std::span<const uint8_t> stream, std::vector<Token>& out, std::string& error);

// Writes tokens, integers in their shortest form.
class Writer {
 public:
  Writer& uint(uint64_t v);
  Writer& bytes(std::span<const uint8_t> b);
  Writer& token(uint8_t t);
  Writer& status_list(uint8_t status);  // F0 status 00 00 F1
  std::vector<uint8_t> out;
};

inline constexpr size_t kHeaderBytes = 56;

struct Packet {
  uint32_t tsn = 0;
  uint32_t hsn = 0;
  std::span<const uint8_t> payload;  // the SubPacket's data
  size_t payload_offset = 0;         // in the transfer
};

// Checks the headers of a host's ComPacket in `transfer` against the ComID of the transfer:
// one Packet, one data SubPacket, consistent lengths, zero reserved fields and padding.
bool check_packet(std::span<const uint8_t> transfer, uint16_t comid, Packet& out,
                  std::string& violation);

// A ComPacket around `payload`, SubPacket padded to a multiple of four bytes.
std::vector<uint8_t> frame(uint16_t comid, uint32_t tsn, uint32_t hsn,
                           std::span<const uint8_t> payload);
// An empty ComPacket: Length 0, with the given OutstandingData and MinTransfer.
std::vector<uint8_t> empty_compacket(uint16_t comid, uint32_t outstanding, uint32_t min_transfer);

uint32_t get_be32(const uint8_t* p);
uint16_t get_be16(const uint8_t* p);
void put_be32(uint8_t* p, uint32_t v);
void put_be16(uint8_t* p, uint16_t v);

}  // namespace simhost::opal_wire
