#pragma once
// TCG Storage data tokens: atoms (integers and byte sequences), lists, named values and the
// body of one method call, with their encoders and decoders.
//
// Every encode writes into a caller's buffer and returns the bytes written (0 when the value
// does not fit; then nothing is written). Every decode reads from a buffer of a given length
// and returns the bytes consumed (0 when the buffer does not begin with a value of that kind,
// or when the value is cut short or malformed). Decoders never read past `length`.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace zolva {

inline constexpr uint8_t kTokenStartList = 0xF0;
inline constexpr uint8_t kTokenEndList = 0xF1;
inline constexpr uint8_t kTokenStartName = 0xF2;
inline constexpr uint8_t kTokenEndName = 0xF3;
inline constexpr uint8_t kTokenCall = 0xF8;
inline constexpr uint8_t kTokenEndOfData = 0xF9;
inline constexpr uint8_t kTokenEndOfSession = 0xFA;

using OpalUid = std::array<uint8_t, 8>;

class COpalData {
 public:
  virtual ~COpalData() = default;
  virtual uint32_t encode(uint8_t* buffer, uint32_t length) const = 0;
  virtual uint32_t decode(const uint8_t* buffer, uint32_t length) = 0;
  virtual uint32_t encoded_size() const = 0;
  virtual void reset() = 0;

  // For atoms the atom's header (two bytes for medium atoms, 0 for the empty atom); for
  // containers the start token in the low byte and the end token in the high byte.
  uint16_t kind = 0;

 protected:
  explicit COpalData(uint16_t k) : kind(k) {}
  COpalData(const COpalData&) = default;
  COpalData& operator=(const COpalData&) = default;
};

// An integer or byte-sequence atom. Integers are held little-endian, byte sequences in wire
// order. The value area is wiped when the atom is reset or destroyed (it may hold a credential).
class COpalDataAtom : public COpalData {
 public:
  static constexpr uint32_t kValueSize = 32;

  COpalDataAtom() : COpalData(0) {}
  explicit COpalDataAtom(uint8_t v);   // kind 0x81
  explicit COpalDataAtom(uint32_t v);  // kind 0x84
  explicit COpalDataAtom(const OpalUid& uid);
  // Byte sequence of 1 to 32 bytes (0xA0 + n up to 15, medium 0xD000 + n from 16); any other
  // length leaves the atom empty.
  COpalDataAtom(const uint8_t* bytes, uint32_t n);
  COpalDataAtom(const COpalDataAtom&) = default;
  COpalDataAtom& operator=(const COpalDataAtom&) = default;
  ~COpalDataAtom() override;

  uint32_t encode(uint8_t* buffer, uint32_t length) const override;
  uint32_t decode(const uint8_t* buffer, uint32_t length) override;
  uint32_t encoded_size() const override;
  void reset() override;

  // Reset, then hold the 8 bytes of `uid` (kind 0xA8). A view that is not 8 bytes long (a
  // missing table entry) leaves the atom empty.
  void set_uid(std::span<const uint8_t> uid);

  // The stored byte-sequence bytes (empty for integers and the empty atom).
  std::span<const uint8_t> bytes() const;

  std::array<uint8_t, kValueSize> value{};
};

class COpalList : public COpalData {
 public:
  COpalList() : COpalData(0xF1F0) {}
  COpalList(const COpalList&) = delete;
  COpalList& operator=(const COpalList&) = delete;

  uint32_t encode(uint8_t* buffer, uint32_t length) const override;
  uint32_t decode(const uint8_t* buffer, uint32_t length) override;
  uint32_t encoded_size() const override;
  void reset() override;

  void append(const COpalDataAtom& atom);         // deep copy
  void append(std::unique_ptr<COpalData> value);  // takes ownership

  std::vector<std::unique_ptr<COpalData>> elements;
};

class COpalNamePair : public COpalData {
 public:
  COpalNamePair() : COpalData(0xF3F2) {}
  // Copies the name and takes a deep copy of the value.
  COpalNamePair(const COpalDataAtom& n, const COpalData& v);
  COpalNamePair(const COpalDataAtom& n, std::unique_ptr<COpalData> v);
  COpalNamePair(const COpalNamePair&) = delete;
  COpalNamePair& operator=(const COpalNamePair&) = delete;

  uint32_t encode(uint8_t* buffer, uint32_t length) const override;
  uint32_t decode(const uint8_t* buffer, uint32_t length) override;
  uint32_t encoded_size() const override;
  void reset() override;

  COpalDataAtom name;
  std::unique_ptr<COpalData> value;  // may be absent
};

// A method status list. A fresh or reset list holds three zero atoms and reports FAIL (0x3F)
// until a status list has been decoded.
class COpalMethodStatus : public COpalList {
 public:
  COpalMethodStatus();
  uint32_t decode(const uint8_t* buffer, uint32_t length) override;
  void reset() override;

  uint32_t status = 0x3F;
};

// The body of one method call: Call, invoking UID, method UID, arguments, EndOfData, status.
class COpalCmdPayload : public COpalData {
 public:
  COpalCmdPayload() : COpalData(0xF9F8) {}
  COpalCmdPayload(const COpalCmdPayload&) = delete;
  COpalCmdPayload& operator=(const COpalCmdPayload&) = delete;

  uint32_t encode(uint8_t* buffer, uint32_t length) const override;
  // A buffer that does not begin with Call returns 0 and leaves the payload as it was. A call
  // that is cut short or malformed returns 0 with `method_status` reporting FAIL.
  uint32_t decode(const uint8_t* buffer, uint32_t length) override;
  uint32_t encoded_size() const override;
  // Resets the UIDs and the arguments; `method_status` is left alone.
  void reset() override;

  COpalDataAtom invoking_uid;
  COpalDataAtom method_uid;
  COpalList arguments;
  COpalMethodStatus method_status;
};

// A deep copy chosen by the dynamic type: atoms, lists (a status list is copied as a plain
// list) and named values; any other kind gives none.
std::unique_ptr<COpalData> opal_data_clone(const COpalData& value);

// Reads an atom as an integer. Lists, named values and byte sequences other than one byte
// read as 0. Throws std::runtime_error("Unsupported ATOM type!!!") for integer atoms of 9 to
// 32 value bytes (kinds 0x89 to 0xA0).
uint32_t atom_integer(const COpalData& value);

}  // namespace zolva
