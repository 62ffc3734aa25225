/*
 * Builds ComPackets by hand around token streams and checks what the two response classes make of
 * them. One helper wraps a payload in headers and another writes the tokens of a SyncSession call,
 * so a case lists little more than its arguments or status. The tests then compare the status,
 * session number, result count or copied length for complete, refused and truncated answers.
 */
#include "zolvaserver/sed/opal_response.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "zolvaserver/sed/testing/opal_test_util.h"

namespace zolva {
namespace {

using testing_util::hex;

// A received buffer: headers with the given ComPacket Length around `payload`, zero-filled to
// `size` bytes (exactly; so a read past it is caught by the address sanitizer).
std::vector<uint8_t> answer(const std::vector<uint8_t>& payload, size_t size = 4096,
                            int64_t compacket_length = -1) {
  std::vector<uint8_t> b(size, 0);
  const uint32_t sub = static_cast<uint32_t>(payload.size());
  // Adds the 12-byte SubPacket header and rounds up to a multiple of 4. An 8-byte payload gives (8
  // + 12 + 3) & ~3 = 20, and the ComPacket Length becomes 20 + 24 = 44.
  const uint32_t pk = (sub + 12 + 3) & ~3u;
  const uint32_t cp = compacket_length >= 0 ? static_cast<uint32_t>(compacket_length) : pk + 24;
  auto put = [&b](size_t at, uint32_t v) {
    // A field that would not fit whole is left out, so buffers shorter than the 56 header bytes
    // can be built, such as the 40-byte case below.
    if (at + 4 > b.size()) return;
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  };
  put(16, cp);
  put(40, pk);
  put(52, sub);
  for (size_t i = 0; i < payload.size() && 56 + i < size; ++i) b[56 + i] = payload[i];
  return b;
}

std::vector<uint8_t> sync_session(const std::string& args, const std::string& status = "00") {
  // Each A8 introduces an 8-byte atom, first the Session Manager's UID and then the method's. The
  // arguments stand between F0 and F1, F9 ends the call's data, and the status list follows.
  return hex("F8 A8 00 00 00 00 00 00 00 FF A8 00 00 00 00 00 00 FF 03 F0 " + args + " F1 F9 F0 " +
             status + " 00 00 F1");
}

TEST(OpalResponse, SyncSessionGivesTheTperSession) {
  // The host session is 257 (0x0101) throughout. 84 introduces a 4-byte integer and 82 a 2-byte
  // one, so both forms of 10 00 read as 4096.
  struct Case {
    std::string args;
    uint32_t tsn;
  } cases[] = {
      {"84 00 00 01 01 84 00 00 10 00", 4096},
      {"84 00 00 10 00 84 00 00 01 01", 4096},                    // the other order
      {"82 01 01 82 10 00", 4096},                                // shortest integer forms
      {"84 00 00 01 01 84 00 00 01 01", 257},                     // the TPer picked 257 too
      {"84 00 00 01 01 84 00 00 10 00 F2 05 82 10 00 F3", 4096},  // optional named argument
      {"84 00 00 01 01", 0},                                      // no SPSessionID
      {"84 00 00 00 07 84 00 00 10 00", 0},                       // not our host session
  };
  for (const auto& c : cases) {
    const auto b = answer(sync_session(c.args));
    COpalSessionResp r(b.data(), b.size());
    // The status is 0 even in the two cases without a usable session number, so a caller has to
    // check both.
    EXPECT_EQ(r.status(), 0u) << c.args;
    EXPECT_EQ(sync_session_tsn(r, 257), c.tsn) << c.args;
  }
}

TEST(OpalResponse, SyncSessionRefusedOrUnreadable) {
  // The cut-off case has 24 payload bytes, which need no padding: its ComPacket Length is 60, the
  // copy is 80 bytes, and decoding stops right after the single status byte.
  struct Case {
    const char* name;
    std::vector<uint8_t> buffer;
    uint32_t status;
  } cases[] = {
      {"not authorized", answer(sync_session("", "01")), 1},
      {"not a call", answer(hex("F0 F1 F9 F0 00 00 00 F1")), 0x3F},
      {"empty ComPacket", answer({}, 4096, 0), 0x3F},
      {"cut-off status",
       answer(hex("F8 A8 00 00 00 00 00 00 00 FF A8 00 00 00 00 00 00 FF 03 F0 F1 F9 F0 00")),
       0x3F},
  };
  for (const auto& c : cases) {
    COpalSessionResp r(c.buffer.data(), c.buffer.size());
    EXPECT_EQ(r.status(), c.status) << c.name;
  }
}

TEST(OpalResponse, LongIntegerInSyncSessionRaises) {
  const auto b = answer(sync_session("84 00 00 01 01 89 01 02 03 04 05 06 07 08 09"));
  // 89 introduces a 9-byte atom. Decoding it here must not throw; the exception comes only when
  // the atom is converted to an integer.
  COpalSessionResp r(b.data(), b.size());
  EXPECT_THROW(sync_session_tsn(r, 257), std::runtime_error);
}

TEST(OpalResponse, MethodStatus) {
  struct Case {
    const char* name;
    std::vector<uint8_t> payload;
    uint32_t status;
    size_t results;
  } cases[] = {
      {"success", hex("F0 F1 F9 F0 00 00 00 F1"), 0, 0},
      {"refused", hex("F0 F1 F9 F0 01 00 00 F1"), 1, 0},
      {"results", hex("F0 F2 01 05 F3 F1 F9 F0 00 00 00 F1"), 0, 1},
      {"no EndOfData", hex("F0 F2 01 05 F3 F1"), 0x3F, 0},
      {"no result list", hex("F9 F0 00 00 00 F1"), 0x3F, 0},
  };
  for (const auto& c : cases) {
    const auto b = answer(c.payload);
    COpalMethodResp r(b.data(), b.size());
    EXPECT_EQ(r.status(), c.status) << c.name;
    EXPECT_EQ(r.results.elements.size(), c.results) << c.name;
  }
}

TEST(OpalResponse, LengthsNeverReachPastTheReceivedBytes) {
  const auto ok = hex("F0 F1 F9 F0 00 00 00 F1");
  struct Case {
    const char* name;
    std::vector<uint8_t> buffer;
    uint64_t copied;
    uint32_t status;
  } cases[] = {
      // A Length beyond the transfer: the copy stops at the received bytes, which still hold
      // the whole answer.
      {"length beyond the transfer", answer(ok, 4096, 0x00FFFF00), 4096, 0},
      {"length beyond a short buffer", answer(ok, 64, 5000), 64, 0},
      {"answer cut by the buffer end", answer(ok, 62, 5000), 62, 0x3F},
      {"header only", answer({}, 40, 100), 40, 0x3F},
      {"less than a ComPacket header", std::vector<uint8_t>(10, 0xFF), 0, 0x3F},
      {"nothing", {}, 0, 0x3F},
  };
  for (const auto& c : cases) {
    // The block has exactly the received size, so the address sanitizer sees a read even one byte
    // past it. For the empty case the pointer is not null but must not be read.
    auto heap = std::make_unique<uint8_t[]>(c.buffer.size());
    std::copy(c.buffer.begin(), c.buffer.end(), heap.get());
    COpalMethodResp r(heap.get(), c.buffer.size());
    EXPECT_EQ(r.length, c.copied) << c.name;
    EXPECT_EQ(r.status(), c.status) << c.name;
    COpalSessionResp s(heap.get(), c.buffer.size());
    EXPECT_EQ(s.status(), 0x3Fu) << c.name;
  }
}

}  // namespace
}  // namespace zolva
