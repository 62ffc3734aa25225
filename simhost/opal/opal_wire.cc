/*
 * Turns Opal transfers into tokens and back. On the way in, check_packet() validates the three
 * nested headers and yields a view of the payload, which parse_tokens() turns into a tree of
 * tokens. On the way out, Writer appends encoded tokens to a buffer and frame() wraps them in
 * headers whose lengths check_packet() accepts. Header fields and multi-byte integers are
 * big-endian.
 */
#include "simhost/opal/opal_wire.h"

#include <fmt/format.h>

namespace simhost::opal_wire {

namespace {

// Bounds the recursion between value(), list() and name(), so deeply nested input ends in an error
// and not in a stack overflow.
constexpr int kMaxDepth = 16;

// Recursive descent over one token stream with a single cursor, pos_. Methods return false on the
// first error, with the reason and byte position in error_, and parsing stops there. skipped_
// tells the caller that the last value() consumed an empty token and produced nothing to store.
class Parser {
 public:
  explicit Parser(std::span<const uint8_t> s) : s_(s) {}

  // Reads top-level values until the input ends. On failure, out still holds the tokens read
  // before the error.
  bool stream(std::vector<Token>& out, std::string& error) {
    while (pos_ < s_.size()) {
      Token t;
      if (!value(t, 0, true)) {
        error = error_;
        return false;
      }
      if (skipped_) continue;
      out.push_back(std::move(t));
    }
    return true;
  }

 private:
  bool fail(std::string why) {
    error_ = fmt::format("{} at byte {}", why, pos_);
    return false;
  }

  // One value at pos_. Control tokens are accepted only at the top level.
  bool value(Token& t, int depth, bool top) {
    skipped_ = false;
    if (depth > kMaxDepth) return fail("nesting too deep");
    if (pos_ >= s_.size()) return fail("token stream ends inside a value");
    const uint8_t b0 = s_[pos_];
    // Below 0x40 the byte is its own value, so 0x07 is the integer 7.
    if (b0 < 0x40) {
      t.type = Token::Type::integer;
      t.integer = b0;
      ++pos_;
      return true;
    }
    if (b0 < 0x80) return fail("signed tiny atom");
    if (b0 < 0xE4) return atom(t);
    switch (b0) {
      case 0xF0:
      case 0xF2: {
        const bool ok = b0 == 0xF0 ? list(t, depth) : name(t, depth);
        skipped_ = false;  // an empty token inside does not drop the container
        return ok;
      }
      case 0xFF:  // empty token: carries nothing
        ++pos_;
        skipped_ = true;
        return true;
      default:
        break;
    }
    // A list or name must hold complete values, so call, end-of-data and end-of-session markers
    // are refused inside one. A stray F1 or F3 at the top level fails further down as unexpected.
    if (!top) return fail(fmt::format("control token {:02X} inside a value", b0));
    ++pos_;
    if (b0 == 0xF8)
      t.type = Token::Type::call;
    else if (b0 == 0xF9)
      t.type = Token::Type::end_of_data;
    else if (b0 == 0xFA)
      t.type = Token::Type::end_of_session;
    else
      return fail(fmt::format("unexpected token {:02X}", b0));
    return true;
  }

  // Reads a short atom (80 to BF, length in the low 4 bits) or a medium atom (C0 to DF, 11-bit
  // length over two bytes). A8 announces 8 data bytes; D0 20 announces 32.
  bool atom(Token& t) {
    const uint8_t b0 = s_[pos_];
    size_t header = 1, length = 0;
    bool is_bytes = false, is_signed = false, continued = false;
    if (b0 < 0xC0) {
      is_bytes = b0 & 0x20, is_signed = b0 & 0x10, length = b0 & 0x0F;
      continued = is_bytes && is_signed;
    } else if (b0 < 0xE0) {
      if (pos_ + 2 > s_.size()) return fail("medium atom header cut short");
      header = 2, is_bytes = b0 & 0x10, is_signed = b0 & 0x08;
      length = (size_t{b0 & 0x07u} << 8) | s_[pos_ + 1];
      continued = is_bytes && is_signed;
    } else {
      return fail("long atom");
    }
    if (continued) return fail("continued atom");
    // Must come before the data is touched, since the length is taken from the input.
    if (pos_ + header + length > s_.size()) return fail("atom runs past the end");
    const size_t data = pos_ + header;
    if (is_bytes) {
      t.type = Token::Type::bytes;
      t.bytes.assign(s_.begin() + data, s_.begin() + data + length);
      // Kept relative to the stream so that a caller can find these bytes in its own buffer, as
      // opal_redact_secrets() does.
      t.offset = data;
    } else {
      if (length > 8) return fail("integer over 8 bytes");
      t.type = Token::Type::integer;
      for (size_t i = 0; i < length; ++i) t.integer = (t.integer << 8) | s_[data + i];
    }
    pos_ = data + length;
    return true;
  }

  bool list(Token& t, int depth) {
    t.type = Token::Type::list;
    ++pos_;
    for (;;) {
      if (pos_ >= s_.size()) return fail("list without its end");
      // The end mark is tested before value(), which would reject F1 as a control token.
      if (s_[pos_] == 0xF1) {
        ++pos_;
        return true;
      }
      Token e;
      if (!value(e, depth + 1, false)) return false;
      if (!skipped_) t.items.push_back(std::move(e));
    }
  }

  bool name(Token& t, int depth) {
    t.type = Token::Type::name;
    ++pos_;
    Token n, v;
    // Name first, then value; the closing F3 must follow at once, so a third value inside is an
    // error.
    if (!value(n, depth + 1, false) || !value(v, depth + 1, false)) return false;
    if (pos_ >= s_.size() || s_[pos_] != 0xF3) return fail("named value without its end");
    ++pos_;
    t.items.push_back(std::move(n));
    t.items.push_back(std::move(v));
    return true;
  }

  std::span<const uint8_t> s_;
  size_t pos_ = 0;
  bool skipped_ = false;
  std::string error_;
};

}  // namespace

// The caller must make sure that 4 bytes can be read at p; there is no length to check here.
uint32_t get_be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
uint16_t get_be16(const uint8_t* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
void put_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24), p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8), p[3] = static_cast<uint8_t>(v);
}
void put_be16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8), p[1] = static_cast<uint8_t>(v);
}

bool parse_tokens(std::span<const uint8_t> stream, std::vector<Token>& out, std::string& error) {
  out.clear();
  return Parser(stream).stream(out, error);
}

// Uses the shortest form: values up to 63 are one byte, larger ones a length byte and the value
// without leading zero bytes. 257 needs two bytes and becomes 82 01 01.
Writer& Writer::uint(uint64_t v) {
  if (v < 0x40) {
    out.push_back(static_cast<uint8_t>(v));
    return *this;
  }
  // The n < 8 test comes first because a shift by 64 bits would be undefined.
  int n = 1;
  while (n < 8 && (v >> (8 * n)) != 0) ++n;
  out.push_back(static_cast<uint8_t>(0x80 | n));
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return *this;
}

// Up to 15 bytes take a one-byte header, so 8 bytes start with A8. From 16 on the length is split
// over two bytes, so 32 bytes start with D0 20. The length field has 11 bits, so b may hold at
// most 2047 bytes.
Writer& Writer::bytes(std::span<const uint8_t> b) {
  if (b.size() < 16) {
    out.push_back(static_cast<uint8_t>(0xA0 | b.size()));
  } else {
    out.push_back(static_cast<uint8_t>(0xD0 | (b.size() >> 8)));
    out.push_back(static_cast<uint8_t>(b.size()));
  }
  out.insert(out.end(), b.begin(), b.end());
  return *this;
}

Writer& Writer::token(uint8_t t) {
  out.push_back(t);
  return *this;
}

// The status comes first and two zeros follow, so success is F0 00 00 00 F1.
Writer& Writer::status_list(uint8_t status) {
  return token(0xF0).uint(status).uint(0).uint(0).token(0xF1);
}

// Checks the headers from the outside in, each length against the one around it, and fills out
// only when all checks pass. Otherwise violation says which rule was broken. A 33-byte payload has
// SubPacket Length 33, Packet Length 48 and ComPacket Length 72, 92 bytes in all.
bool check_packet(std::span<const uint8_t> t, uint16_t comid, Packet& out, std::string& violation) {
  if (t.size() < kHeaderBytes) {
    violation = fmt::format("security send of {} bytes holds no ComPacket", t.size());
    return false;
  }
  const uint8_t* p = t.data();
  const uint32_t cp_length = get_be32(p + 16);
  const uint32_t pk_length = get_be32(p + 20 + 20);
  const uint32_t sp_length = get_be32(p + 44 + 8);
  auto bad = [&violation](std::string why) {
    violation = "ComPacket: " + why;
    return false;
  };
  if (get_be32(p) != 0) return bad("reserved field not 0");
  if (get_be16(p + 4) != comid) {
    return bad(
        fmt::format("ComID {:#06x} differs from the transfer's {:#06x}", get_be16(p + 4), comid));
  }
  if (get_be16(p + 6) != 0) return bad("ComID extension not 0");
  if (get_be32(p + 8) != 0 || get_be32(p + 12) != 0) {
    return bad("OutstandingData or MinTransfer not 0");
  }
  // Widened to 64 bits so a huge Length cannot wrap. Bytes after the ComPacket are allowed,
  // because hosts send padded transfers.
  if (uint64_t{cp_length} + 20 > t.size()) {
    return bad(fmt::format("Length {} runs past the {}-byte transfer", cp_length, t.size()));
  }
  if (uint64_t{pk_length} + 24 != cp_length) {
    return bad(
        fmt::format("Packet Length {} does not fill ComPacket Length {}", pk_length, cp_length));
  }
  if (get_be32(p + 28) != 0 || get_be16(p + 32) != 0 || get_be16(p + 34) != 0 ||
      get_be32(p + 36) != 0) {
    return bad("Packet SeqNumber, reserved, AckType or Acknowledgement not 0");
  }
  for (int i = 0; i < 6; ++i) {
    if (p[44 + i] != 0) return bad("SubPacket reserved bytes not 0");
  }
  if (get_be16(p + 50) != 0) return bad("SubPacket kind is not data");
  // Packet data is padded to a multiple of 4, so at most 3 bytes may be left over. The order
  // matters: the middle test ensures that the subtraction after it cannot go below zero.
  if (pk_length % 4 != 0 || uint64_t{sp_length} + 12 > pk_length ||
      pk_length - (sp_length + 12) > 3) {
    return bad(fmt::format("SubPacket Length {} with padding does not make Packet Length {}",
                           sp_length, pk_length));
  }
  // Stays inside the transfer because Length was checked against its size above. For a 33-byte
  // payload it looks at bytes 89 to 91.
  for (size_t i = kHeaderBytes + sp_length; i < size_t{20} + cp_length; ++i) {
    if (p[i] != 0) return bad("padding not zero");
  }
  out.tsn = get_be32(p + 20);
  out.hsn = get_be32(p + 24);
  // A view into the transfer, not a copy, so the buffer must outlive the Packet.
  out.payload = t.subspan(kHeaderBytes, sp_length);
  out.payload_offset = kHeaderBytes;
  return true;
}

std::vector<uint8_t> frame(uint16_t comid, uint32_t tsn, uint32_t hsn,
                           std::span<const uint8_t> payload) {
  const uint32_t n = static_cast<uint32_t>(payload.size());
  // Counts the 12-byte SubPacket header and rounds up to a multiple of 4: 33 bytes give 48, a
  // single byte gives 16. The true length n goes to offset 52, so the reader can tell payload from
  // padding.
  const uint32_t sub = (n + 12 + 3) & ~3u;
  std::vector<uint8_t> out(20 + 24 + sub, 0);
  uint8_t* p = out.data();
  put_be16(p + 4, comid);
  put_be32(p + 16, sub + 24);
  put_be32(p + 20, tsn);
  put_be32(p + 24, hsn);
  put_be32(p + 40, sub);
  put_be32(p + 52, n);
  std::copy(payload.begin(), payload.end(), out.begin() + kHeaderBytes);
  return out;
}

// Builds the 20-byte header alone, with Length left at 0 to say that no packet follows. A nonzero
// outstanding tells the host to ask again, and min_transfer how large a receive the waiting answer
// needs.
std::vector<uint8_t> empty_compacket(uint16_t comid, uint32_t outstanding, uint32_t min_transfer) {
  std::vector<uint8_t> out(20, 0);
  put_be16(out.data() + 4, comid);
  put_be32(out.data() + 8, outstanding);
  put_be32(out.data() + 12, min_transfer);
  return out;
}

}  // namespace simhost::opal_wire
