#include "zolvaserver/sed/opal_data.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace zolva {

namespace {

// Nested lists and named values deeper than this are refused, so a hostile answer cannot run
// the recursive decoders off the stack.
constexpr int kMaxNesting = 32;
thread_local int nesting = 0;

struct NestingGuard {
  NestingGuard() { ++nesting; }
  ~NestingGuard() { --nesting; }
  bool too_deep() const { return nesting > kMaxNesting; }
};

// Walks a buffer: position, remaining length and the count of bytes taken so far.
struct Cursor {
  const uint8_t* pos;
  uint32_t remaining;
  uint32_t count = 0;
  void advance(uint32_t n) {
    pos += n;
    remaining -= n;
    count += n;
  }
};

// Header and data lengths of the atom at `b` as the token grammar lays them down; false when
// `b` does not begin an atom or the atom runs past `length`.
bool atom_extent(const uint8_t* b, uint32_t length, uint32_t& header, uint32_t& data) {
  if (length < 1) return false;
  const uint8_t b0 = b[0];
  if (b0 < 0x80) {
    header = 1, data = 0;  // tiny
  } else if (b0 < 0xC0) {
    header = 1, data = b0 & 0x0F;  // short
  } else if (b0 < 0xE0) {
    if (length < 2) return false;
    header = 2, data = ((b0 & 0x07u) << 8) | b[1];  // medium
  } else if (b0 < 0xE4) {
    if (length < 4) return false;
    header = 4, data = (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];  // long
  } else {
    return false;  // control or reserved token
  }
  return uint64_t{header} + data <= length;
}

// Decodes the element that starts at the cursor (a list, a named value or an atom, chosen by
// its first byte) into a new value; null when it does not decode.
std::unique_ptr<COpalData> decode_element(Cursor& c) {
  std::unique_ptr<COpalData> v;
  if (c.remaining == 0) return v;
  if (c.pos[0] == kTokenStartList) {
    v = std::make_unique<COpalList>();
  } else if (c.pos[0] == kTokenStartName) {
    v = std::make_unique<COpalNamePair>();
  } else {
    v = std::make_unique<COpalDataAtom>();
  }
  const uint32_t n = v->decode(c.pos, c.remaining);
  if (n == 0) return nullptr;
  c.advance(n);
  return v;
}

bool is_integer_kind(uint16_t k) {
  return k >= 0x81 && k <= 0x8A;
}
bool is_short_bytes_kind(uint16_t k) {
  return k >= 0xA1 && k <= 0xAF;
}
bool is_medium_bytes_kind(uint16_t k) {
  return k > 0xD000 && k <= 0xD000 + COpalDataAtom::kValueSize;
}

}  // namespace

// ---- atoms ----

COpalDataAtom::COpalDataAtom(uint8_t v) : COpalData(0x81) {
  value[0] = v;
}

COpalDataAtom::COpalDataAtom(uint32_t v) : COpalData(0x84) {
  for (int i = 0; i < 4; ++i) value[i] = static_cast<uint8_t>(v >> (8 * i));
}

COpalDataAtom::COpalDataAtom(const OpalUid& uid) : COpalData(0xA8) {
  std::copy(uid.begin(), uid.end(), value.begin());
}

COpalDataAtom::COpalDataAtom(const uint8_t* bytes, uint32_t n) : COpalData(0) {
  if (bytes == nullptr || n < 1 || n > kValueSize) return;
  kind = n <= 15 ? static_cast<uint16_t>(0xA0 + n) : static_cast<uint16_t>(0xD000 + n);
  std::memcpy(value.data(), bytes, n);
}

COpalDataAtom::~COpalDataAtom() {
  OPENSSL_cleanse(value.data(), value.size());
}

void COpalDataAtom::reset() {
  kind = 0;
  OPENSSL_cleanse(value.data(), value.size());
}

void COpalDataAtom::set_uid(std::span<const uint8_t> uid) {
  reset();
  if (uid.size() != 8) return;
  kind = 0xA8;
  std::copy(uid.begin(), uid.end(), value.begin());
}

std::span<const uint8_t> COpalDataAtom::bytes() const {
  if (is_short_bytes_kind(kind)) return {value.data(), static_cast<size_t>(kind - 0xA0)};
  if (is_medium_bytes_kind(kind)) return {value.data(), static_cast<size_t>(kind - 0xD000)};
  return {};
}

uint32_t COpalDataAtom::encoded_size() const {
  // A one-byte integer up to 63 is a tiny atom; larger ones need the short header. Forms
  // that were decoded but not stored (see decode) cannot be written again and size 0.
  if (kind == 0x81) return value[0] <= 0x3F ? 1 : 2;
  if (is_integer_kind(kind)) return 1 + (kind - 0x80);
  if (is_short_bytes_kind(kind)) return 1 + (kind - 0xA0);
  if (is_medium_bytes_kind(kind)) return 2 + (kind - 0xD000);
  return 0;
}

uint32_t COpalDataAtom::encode(uint8_t* buffer, uint32_t length) const {
  const uint32_t size = encoded_size();
  if (size == 0 || size > length) return 0;
  uint8_t* p = buffer;
  if (kind == 0x81 && size == 1) {
    *p = value[0];
    return 1;
  }
  if (is_integer_kind(kind)) {
    const uint32_t n = kind - 0x80;
    *p++ = static_cast<uint8_t>(kind);
    for (uint32_t i = 0; i < n; ++i) *p++ = value[n - 1 - i];  // big-endian on the wire
    return size;
  }
  const auto data = bytes();
  if (is_medium_bytes_kind(kind)) *p++ = static_cast<uint8_t>(kind >> 8);
  *p++ = static_cast<uint8_t>(kind);
  std::memcpy(p, data.data(), data.size());
  return size;
}

uint32_t COpalDataAtom::decode(const uint8_t* buffer, uint32_t length) {
  reset();
  uint32_t header = 0, data = 0;
  if (buffer == nullptr || !atom_extent(buffer, length, header, data)) return 0;
  const uint8_t b0 = buffer[0];
  const uint8_t* d = buffer + header;
  if (b0 < 0x80) {
    kind = 0x81;
    value[0] = b0;
  } else if (b0 >= 0x81 && b0 <= 0x8F) {
    kind = b0;
    if (data <= 10) {
      for (uint32_t i = 0; i < data; ++i) value[i] = d[data - 1 - i];
    }
  } else if (b0 >= 0xA1 && b0 <= 0xAF) {
    kind = b0;
    std::memcpy(value.data(), d, data);
  } else if (b0 == 0xD0 && data <= kValueSize) {
    kind = static_cast<uint16_t>(0xD000 + data);
    std::memcpy(value.data(), d, data);
  } else {
    // Forms this client never needs (empty short atoms, signed and continued atoms, medium
    // integers, long atoms, byte sequences over 32 bytes) are stepped over by their length
    // and keep only their header as kind; nothing of their value is stored.
    kind = header == 2 ? static_cast<uint16_t>((b0 << 8) | buffer[1]) : b0;
  }
  return header + data;
}

// ---- lists ----

uint32_t COpalList::encoded_size() const {
  uint32_t size = 2;
  for (const auto& e : elements) size += e->encoded_size();
  return size;
}

uint32_t COpalList::encode(uint8_t* buffer, uint32_t length) const {
  const uint32_t size = encoded_size();
  if (size > length) return 0;
  uint32_t pos = 0;
  buffer[pos++] = kTokenStartList;
  for (const auto& e : elements) pos += e->encode(buffer + pos, length - pos);
  buffer[pos++] = kTokenEndList;
  return pos;
}

uint32_t COpalList::decode(const uint8_t* buffer, uint32_t length) {
  elements.clear();
  if (buffer == nullptr || length < 1 || buffer[0] != kTokenStartList) return 0;
  NestingGuard guard;
  if (guard.too_deep()) return 0;
  Cursor c{buffer, length};
  c.advance(1);
  while (c.remaining > 0) {
    if (c.pos[0] == kTokenEndList) {
      c.advance(1);
      return c.count;
    }
    auto element = decode_element(c);
    if (!element) break;
    elements.push_back(std::move(element));
  }
  elements.clear();  // cut short or malformed: nothing half-read is kept
  return 0;
}

void COpalList::reset() {
  elements.clear();
}

void COpalList::append(const COpalDataAtom& atom) {
  elements.push_back(std::make_unique<COpalDataAtom>(atom));
}

void COpalList::append(std::unique_ptr<COpalData> v) {
  if (v) elements.push_back(std::move(v));
}

// ---- named values ----

COpalNamePair::COpalNamePair(const COpalDataAtom& n, const COpalData& v)
    : COpalData(0xF3F2), name(n), value(opal_data_clone(v)) {}

COpalNamePair::COpalNamePair(const COpalDataAtom& n, std::unique_ptr<COpalData> v)
    : COpalData(0xF3F2), name(n), value(std::move(v)) {}

uint32_t COpalNamePair::encoded_size() const {
  return 2 + name.encoded_size() + (value ? value->encoded_size() : 0);
}

uint32_t COpalNamePair::encode(uint8_t* buffer, uint32_t length) const {
  const uint32_t size = encoded_size();
  if (size > length) return 0;
  uint32_t pos = 0;
  buffer[pos++] = kTokenStartName;
  pos += name.encode(buffer + pos, length - pos);
  if (value) pos += value->encode(buffer + pos, length - pos);
  buffer[pos++] = kTokenEndName;
  return pos;
}

uint32_t COpalNamePair::decode(const uint8_t* buffer, uint32_t length) {
  reset();
  if (buffer == nullptr || length < 1 || buffer[0] != kTokenStartName) return 0;
  NestingGuard guard;
  if (guard.too_deep()) return 0;
  Cursor c{buffer, length};
  c.advance(1);
  const uint32_t n = name.decode(c.pos, c.remaining);
  if (n == 0) return 0;
  c.advance(n);
  value = decode_element(c);
  if (!value || c.remaining == 0 || c.pos[0] != kTokenEndName) {
    reset();
    return 0;
  }
  c.advance(1);
  return c.count;
}

void COpalNamePair::reset() {
  value.reset();
  name.reset();
}

// ---- status lists ----

COpalMethodStatus::COpalMethodStatus() {
  reset();
}

void COpalMethodStatus::reset() {
  elements.clear();
  for (int i = 0; i < 3; ++i) append(COpalDataAtom(uint8_t{0}));
  status = 0x3F;
}

uint32_t COpalMethodStatus::decode(const uint8_t* buffer, uint32_t length) {
  const uint32_t n = COpalList::decode(buffer, length);
  // The status is the first element, a tiny atom; anything else is no usable status.
  const auto* first =
      n == 0 || elements.empty() ? nullptr : dynamic_cast<const COpalDataAtom*>(elements[0].get());
  if (first == nullptr || first->kind != 0x81) {
    reset();
    return n;
  }
  status = first->value[0];
  return n;
}

// ---- method calls ----

uint32_t COpalCmdPayload::encoded_size() const {
  return 2 + invoking_uid.encoded_size() + method_uid.encoded_size() + arguments.encoded_size() +
         method_status.encoded_size();
}

uint32_t COpalCmdPayload::encode(uint8_t* buffer, uint32_t length) const {
  const uint32_t size = encoded_size();
  if (size > length) return 0;
  uint32_t pos = 0;
  buffer[pos++] = kTokenCall;
  pos += invoking_uid.encode(buffer + pos, length - pos);
  pos += method_uid.encode(buffer + pos, length - pos);
  pos += arguments.encode(buffer + pos, length - pos);
  buffer[pos++] = kTokenEndOfData;
  pos += method_status.encode(buffer + pos, length - pos);
  return pos;
}

uint32_t COpalCmdPayload::decode(const uint8_t* buffer, uint32_t length) {
  if (buffer == nullptr || length < 1 || buffer[0] != kTokenCall) return 0;
  reset();
  Cursor c{buffer, length};
  c.advance(1);
  auto step = [&c](COpalData& part) {
    const uint32_t n = part.decode(c.pos, c.remaining);
    c.advance(n);
    return n != 0;
  };
  const bool ok = step(invoking_uid) && step(method_uid) && step(arguments) && c.remaining > 0 &&
                  c.pos[0] == kTokenEndOfData;
  if (!ok) {
    method_status.reset();
    return 0;
  }
  c.advance(1);
  if (!step(method_status)) {
    method_status.reset();
    return 0;
  }
  return c.count;
}

void COpalCmdPayload::reset() {
  invoking_uid.reset();
  method_uid.reset();
  arguments.reset();
}

// ---- helpers ----

std::unique_ptr<COpalData> opal_data_clone(const COpalData& v) {
  if (const auto* atom = dynamic_cast<const COpalDataAtom*>(&v)) {
    return std::make_unique<COpalDataAtom>(*atom);
  }
  if (const auto* list = dynamic_cast<const COpalList*>(&v)) {
    auto copy = std::make_unique<COpalList>();
    for (const auto& e : list->elements) copy->append(opal_data_clone(*e));
    return copy;
  }
  if (const auto* pair = dynamic_cast<const COpalNamePair*>(&v)) {
    auto copy = std::make_unique<COpalNamePair>();
    copy->name = pair->name;
    if (pair->value) copy->value = opal_data_clone(*pair->value);
    return copy;
  }
  return nullptr;
}

uint32_t atom_integer(const COpalData& v) {
  const auto* atom = dynamic_cast<const COpalDataAtom*>(&v);
  if (atom == nullptr) return 0;
  const auto& b = atom->value;
  auto little = [&b](int n) {
    uint32_t r = 0;
    for (int i = n - 1; i >= 0; --i) r = (r << 8) | b[i];
    return r;
  };
  switch (atom->kind) {
    case 0x81:
    case 0xA1:
      return b[0];
    case 0x82:
      return little(2);
    case 0x83:
      return little(3);
    case 0x84:
    case 0x88:  // the low 32 bits of the 64-bit value
      return little(4);
    case 0x85:
    case 0x86:
    case 0x87:
      return 0;
    default:
      if (atom->kind >= 0x89 && atom->kind <= 0xA0) {
        throw std::runtime_error("Unsupported ATOM type!!!");
      }
      return 0;
  }
}

}  // namespace zolva
