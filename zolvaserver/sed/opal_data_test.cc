/*
 * Checks the token encoders and decoders byte for byte against wire strings written out in hex,
 * from single atoms up to lists, named values, status lists and whole method calls. Encoding tests
 * compare the produced bytes, and decoding tests check how many bytes were consumed as well as
 * what was stored, since a container decoder can only find its next element from that count.
 * Broken input must give 0 and leave no half-built value behind. The last test checks that a clone
 * shares nothing with its source.
 */
#include "zolvaserver/sed/opal_data.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "zolvaserver/sed/testing/opal_test_util.h"

namespace zolva {
namespace {

using testing_util::encoded;
using testing_util::hex;

// Counts up from 0x40, so within the lengths used here (up to 33, ending at 0x60) every position
// holds a different byte and a shifted or dropped one shows in the comparison.
std::vector<uint8_t> seq(uint32_t n) {
  std::vector<uint8_t> b(n);
  for (uint32_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(0x40 + i);
  return b;
}

std::vector<uint8_t> with_header(const std::string& header, const std::vector<uint8_t>& body) {
  auto out = hex(header);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The cases sit on the edges of the forms. 63 is the largest integer sent as a single byte, so 200
// needs the header 0x81; 15 bytes still fit the one-byte header 0xAF, while 16 need the pair D0
// 10. Lengths 0 and 33 fall outside what an atom holds and encode to nothing. The atoms outlive
// the temporary vectors they were built from, because the bytes are kept in the atom's own array.
TEST(OpalAtom, EncodesEachForm) {
  const OpalUid uid = {0, 0, 8, 2, 0, 0, 0, 1};
  struct Case {
    const char* name;
    COpalDataAtom atom;
    std::vector<uint8_t> wire;
  } cases[] = {
      {"tiny 3", COpalDataAtom(uint8_t{3}), hex("03")},
      {"tiny 63", COpalDataAtom(uint8_t{63}), hex("3F")},
      {"one byte above the tiny range", COpalDataAtom(uint8_t{200}), hex("81 C8")},
      {"u32 257", COpalDataAtom(uint32_t{257}), hex("84 00 00 01 01")},
      {"uid", COpalDataAtom(uid), hex("A8 00 00 08 02 00 00 00 01")},
      {"short 1", COpalDataAtom(seq(1).data(), 1), hex("A1 40")},
      {"short 15", COpalDataAtom(seq(15).data(), 15), with_header("AF", seq(15))},
      {"medium 16", COpalDataAtom(seq(16).data(), 16), with_header("D0 10", seq(16))},
      {"medium 32", COpalDataAtom(seq(32).data(), 32), with_header("D0 20", seq(32))},
      {"length 0", COpalDataAtom(seq(1).data(), 0), {}},
      {"length 33", COpalDataAtom(seq(33).data(), 33), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encoded(c.atom), c.wire) << c.name;
    // The size must agree with the bytes written, including 0 for the empty atom.
    EXPECT_EQ(c.atom.encoded_size(), c.wire.size()) << c.name;
  }
  EXPECT_EQ(COpalDataAtom(seq(33).data(), 33).kind, 0);
  EXPECT_EQ(COpalDataAtom(seq(16).data(), 16).kind, 0xD010);
}

// 257 as a four-byte integer takes five bytes with its header, one more than the buffer has. The
// 0xEE fill occurs nowhere in that encoding, so even a header written before the length check
// would be noticed.
TEST(OpalAtom, EncodeIntoShortBufferWritesNothing) {
  COpalDataAtom atom(uint32_t{257});
  std::vector<uint8_t> buf(4, 0xEE);
  EXPECT_EQ(atom.encode(buf.data(), 4), 0u);
  EXPECT_EQ(buf, std::vector<uint8_t>(4, 0xEE));
}

// The consumed count includes the header: D0 20 gives 2 + 32 = 34, and E2 with its three length
// bytes gives 4 + 3 = 7. The single byte 05 is stored under kind 0x81, like an integer sent with a
// header. An eight-byte integer reads as its low 32 bits, so 01 to 08 gives 0x05060708.
TEST(OpalAtom, DecodesEachForm) {
  struct Case {
    std::vector<uint8_t> wire;
    uint16_t kind;
    uint32_t consumed;
    uint32_t integer;
  } cases[] = {
      {hex("05"), 0x81, 1, 5},
      {hex("84 00 00 01 01"), 0x84, 5, 257},
      {hex("82 10 00"), 0x82, 3, 4096},
      {hex("83 01 02 03"), 0x83, 4, 0x010203},
      {hex("88 01 02 03 04 05 06 07 08"), 0x88, 9, 0x05060708},
      {hex("81 C8"), 0x81, 2, 200},
      {hex("85 01 02 03 04 05"), 0x85, 6, 0},
      {hex("A1 07"), 0xA1, 2, 7},
      {hex("A3 01 02 03"), 0xA3, 4, 0},
      {with_header("D0 20", seq(32)), 0xD020, 34, 0},
      // Forms the client never needs: stepped over by their length, nothing stored.
      {hex("80"), 0x80, 1, 0},
      {hex("B2 01 02"), 0xB2, 3, 0},
      {hex("C0 02 01 02"), 0xC002, 4, 0},
      {with_header("D0 21", seq(33)), 0xD021, 35, 0},
      {hex("E2 00 00 03 01 02 03"), 0xE2, 7, 0},
  };
  for (const auto& c : cases) {
    COpalDataAtom atom;
    EXPECT_EQ(atom.decode(c.wire.data(), static_cast<uint32_t>(c.wire.size())), c.consumed)
        << ::testing::PrintToString(c.wire);
    EXPECT_EQ(atom.kind, c.kind) << ::testing::PrintToString(c.wire);
    EXPECT_EQ(atom_integer(atom), c.integer) << ::testing::PrintToString(c.wire);
  }
  COpalDataAtom medium;
  const auto wire = with_header("D0 20", seq(32));
  medium.decode(wire.data(), static_cast<uint32_t>(wire.size()));
  // The span is a view of the stored bytes, so the atom has to outlive it.
  const auto bytes = medium.bytes();
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), seq(32));
}

// The first four inputs announce more than they carry: 84 wants four value bytes and has three, D0
// lacks its second header byte, D0 05 wants five bytes and has one, and E0 lacks its last length
// byte. The empty input requires the length to be checked before the first byte is read.
TEST(OpalAtom, RefusesCutShortAndControlTokens) {
  for (const auto& wire : {hex("84 00 00 01"), hex("D0"), hex("D0 05 01"), hex("E0 00 00"),
                           hex("F0"), hex("F9"), std::vector<uint8_t>{}}) {
    COpalDataAtom atom;
    EXPECT_EQ(atom.decode(wire.data(), static_cast<uint32_t>(wire.size())), 0u)
        << ::testing::PrintToString(wire);
    EXPECT_EQ(atom.kind, 0);
  }
}

// Nine value bytes still decode (1 + 9 = 10 consumed), so such an atom can be stepped over inside
// a list; the refusal comes only when it is read as an integer.
TEST(OpalAtom, IntegerRuleRefusesLongIntegers) {
  const auto nine = hex("89 01 02 03 04 05 06 07 08 09");
  COpalDataAtom atom;
  ASSERT_EQ(atom.decode(nine.data(), static_cast<uint32_t>(nine.size())), 10u);
  try {
    atom_integer(atom);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unsupported ATOM type!!!");
  }
  COpalList list;
  EXPECT_EQ(atom_integer(list), 0u);
  const auto empty_bytes = hex("A0");  // 0xA0 lies in the refused range too
  ASSERT_EQ(atom.decode(empty_bytes.data(), 1), 1u);
  EXPECT_THROW(atom_integer(atom), std::runtime_error);
}

TEST(OpalContainers, EncodeListsAndNames) {
  auto inner = std::make_unique<COpalList>();
  inner->append(COpalDataAtom(uint8_t{1}));
  inner->append(COpalDataAtom(uint32_t{257}));
  COpalList list;
  // Ownership passes from `inner` to the pair and then to the list, so `inner` is null from here
  // on.
  list.append(std::make_unique<COpalNamePair>(COpalDataAtom(uint8_t{1}), std::move(inner)));
  // A pair without a value still writes its name between the name tokens: F2 03 F3.
  list.append(std::make_unique<COpalNamePair>(COpalDataAtom(uint8_t{3}), nullptr));
  EXPECT_EQ(encoded(list), hex("F0 F2 01 F0 01 84 00 00 01 01 F1 F3 F2 03 F3 F1"));
  EXPECT_EQ(list.encoded_size(), 16u);
  EXPECT_EQ(encoded(COpalList()), hex("F0 F1"));
}

// The fresh status list encodes the same bytes as a success answer, so its FAIL state lives in
// `status` alone and cannot be told from the encoded form.
TEST(OpalContainers, FreshStatusListAndPayload) {
  COpalMethodStatus status;
  EXPECT_EQ(encoded(status), hex("F0 00 00 00 F1"));
  EXPECT_EQ(status.status, 0x3Fu);

  COpalCmdPayload payload;
  payload.invoking_uid.set_uid(std::span<const uint8_t>(hex("00 00 08 02 00 00 00 01")));
  payload.method_uid.set_uid(std::span<const uint8_t>(hex("00 00 00 06 00 00 00 17")));
  EXPECT_EQ(encoded(payload), hex("F8 A8 00 00 08 02 00 00 00 01 A8 00 00 00 06 00 00 00 17 F0 F1"
                                  " F9 F0 00 00 00 F1"));
  COpalDataAtom atom(uint8_t{9});
  // The atom held an integer before the call, so kind 0 shows that the old content is dropped even
  // when no new UID is stored.
  atom.set_uid({});  // a missing table entry
  EXPECT_EQ(atom.kind, 0);
}

TEST(OpalContainers, DecodeNestedListsAndNames) {
  const auto wire = hex("F0 F2 01 F0 F2 07 00 F3 F2 08 01 F3 F1 F3 82 10 00 F1 EE");
  COpalList list;
  // The trailing EE lies after the closing F1 and must not be consumed, hence one less than the
  // wire's size.
  ASSERT_EQ(list.decode(wire.data(), static_cast<uint32_t>(wire.size())), wire.size() - 1);
  ASSERT_EQ(list.elements.size(), 2u);
  const auto* values = dynamic_cast<const COpalNamePair*>(list.elements[0].get());
  ASSERT_NE(values, nullptr);
  EXPECT_EQ(atom_integer(values->name), 1u);
  const auto* columns = dynamic_cast<const COpalList*>(values->value.get());
  ASSERT_NE(columns, nullptr);
  ASSERT_EQ(columns->elements.size(), 2u);
  EXPECT_EQ(encoded(*columns), hex("F0 F2 07 00 F3 F2 08 01 F3 F1"));
  EXPECT_EQ(atom_integer(*list.elements[1]), 4096u);
}

TEST(OpalContainers, MalformedStreamsEndAtTheirData) {
  for (const auto& wire : {
           hex("F0 01 02"),        // no EndList
           hex("F0 F2 01 02"),     // no EndName
           hex("F0 F2 01 02 F1"),  // EndList where EndName belongs
           hex("F0 F9 F1"),        // a control token as element
           hex("F0 84 00 01 F1"),  // atom runs past the end
           hex("F1"),              // not a list
       }) {
    // In several of these streams valid elements come before the fault, as 01 and 02 do in the
    // first; they must be discarded with the rest and not left in the list.
    COpalList list;
    EXPECT_EQ(list.decode(wire.data(), static_cast<uint32_t>(wire.size())), 0u)
        << ::testing::PrintToString(wire);
    EXPECT_TRUE(list.elements.empty());
  }
  // The stream is balanced, 200 starts and 200 ends, so only its nesting depth gives a reason to
  // refuse it. That limit keeps the input from deciding how deep the decoder goes.
  std::vector<uint8_t> deep(200, 0xF0);
  deep.insert(deep.end(), 200, 0xF1);
  COpalList list;
  EXPECT_EQ(list.decode(deep.data(), static_cast<uint32_t>(deep.size())), 0u);
}

// The status comes from the first element of a complete list. An empty list has none and stays at
// FAIL, and the list that lacks its end token must not report the 1 already seen.
TEST(OpalContainers, StatusListDecode) {
  struct Case {
    std::vector<uint8_t> wire;
    uint32_t status;
  } cases[] = {
      {hex("F0 00 00 00 F1"), 0},
      {hex("F0 01 00 00 F1"), 1},
      {hex("F0 F1"), 0x3F},
      {hex("F0 01 00 00"), 0x3F},
  };
  for (const auto& c : cases) {
    COpalMethodStatus s;
    s.decode(c.wire.data(), static_cast<uint32_t>(c.wire.size()));
    EXPECT_EQ(s.status, c.status) << ::testing::PrintToString(c.wire);
  }
}

TEST(OpalContainers, PayloadDecode) {
  const auto wire =
      hex("F8 A8 00 00 00 00 00 00 00 FF A8 00 00 00 00 00 00 FF 03 F0 82 01 01 82 10 00 F1 F9 F0 "
          "00 00 "
          "00 F1");
  COpalCmdPayload p;
  EXPECT_EQ(p.decode(wire.data(), static_cast<uint32_t>(wire.size())), wire.size());
  EXPECT_EQ(p.method_status.status, 0u);
  EXPECT_EQ(p.arguments.elements.size(), 2u);

  const auto no_call = hex("F0 F1 F9 F0 00 00 00 F1");
  COpalCmdPayload q;
  EXPECT_EQ(q.decode(no_call.data(), static_cast<uint32_t>(no_call.size())), 0u);
  EXPECT_EQ(q.method_status.status, 0x3Fu);

  // Dropping the last byte removes only the end token of the status list. UIDs, arguments and
  // three zero status atoms are all present, yet the call must report FAIL and not success.
  auto cut = wire;
  cut.resize(cut.size() - 1);
  COpalCmdPayload r;
  EXPECT_EQ(r.decode(cut.data(), static_cast<uint32_t>(cut.size())), 0u);
  EXPECT_EQ(r.method_status.status, 0x3Fu);
}

TEST(OpalContainers, CloneIsDeepAndIndependent) {
  auto inner = std::make_unique<COpalList>();
  inner->append(COpalDataAtom(uint8_t{7}));
  COpalList source;
  source.append(std::make_unique<COpalNamePair>(COpalDataAtom(uint8_t{1}), std::move(inner)));
  COpalMethodStatus status;

  auto copy = opal_data_clone(source);
  ASSERT_NE(copy, nullptr);
  const auto before = encoded(*copy);
  EXPECT_EQ(before, encoded(source));
  // Changes follow at three depths, the inner list, the pair's name and the outer list, so a copy
  // that shared any of these levels would encode differently afterwards.
  auto* pair = dynamic_cast<COpalNamePair*>(source.elements[0].get());
  dynamic_cast<COpalList*>(pair->value.get())->append(COpalDataAtom(uint8_t{8}));
  pair->name = COpalDataAtom(uint8_t{2});
  source.append(COpalDataAtom(uint8_t{9}));
  EXPECT_EQ(encoded(*copy), before);

  auto status_copy = opal_data_clone(status);
  ASSERT_NE(status_copy, nullptr);
  EXPECT_EQ(dynamic_cast<COpalMethodStatus*>(status_copy.get()), nullptr);  // a plain list
  EXPECT_EQ(encoded(*status_copy), hex("F0 00 00 00 F1"));
  EXPECT_EQ(opal_data_clone(COpalCmdPayload()), nullptr);
}

}  // namespace
}  // namespace zolva
