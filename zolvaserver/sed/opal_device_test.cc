/*
 * Runs the device class, and the sed_query_locked and sed_unlock calls above it, against a fake
 * control port that serves a prepared discovery answer. The helpers build that answer from a list
 * of descriptors, with lengths that can be made to disagree with the content. The tests then check
 * what is drawn from it: the SSC and its ComID, where the walk stops, the lock state and the error
 * path. The port's send counter shows whether a session was attempted.
 */
#include "zolvaserver/sed/opal_device.h"

#include <gtest/gtest.h>

#include <cstring>

#include "zolvaserver/sed/opal_errors.h"
#include "zolvaserver/sed/opal_transfer_records.h"
#include "zolvaserver/sed/sed.h"
#include "zolvaserver/sed/testing/opal_test_util.h"

namespace zolva {
namespace {

using testing_util::LogCapture;

// A separate length byte lets a descriptor claim more or less than it carries. Without one the
// body's size goes into a single byte, so bodies must stay within 255 bytes.
struct Descriptor {
  uint16_t code;
  std::vector<uint8_t> body;
  int length_byte = -1;  // -1: the body's size
};

// Level 0 data: the 48-byte header with `announced` (or the real length) and the descriptors.
std::vector<uint8_t> discovery(const std::vector<Descriptor>& descriptors, int64_t announced = -1) {
  std::vector<uint8_t> d(48, 0);
  for (const auto& f : descriptors) {
    d.push_back(static_cast<uint8_t>(f.code >> 8));
    d.push_back(static_cast<uint8_t>(f.code));
    // The discovery walk does not look at this byte; it reads the code from the first two and the
    // length from the fourth.
    d.push_back(0x10);
    d.push_back(static_cast<uint8_t>(f.length_byte >= 0 ? f.length_byte : f.body.size()));
    d.insert(d.end(), f.body.begin(), f.body.end());
  }
  // The length field does not count its own four bytes: a header with one 16-byte descriptor is 64
  // bytes long and announces 60.
  const uint32_t l = announced >= 0 ? static_cast<uint32_t>(announced) : d.size() - 4;
  for (int i = 0; i < 4; ++i) d[i] = static_cast<uint8_t>(l >> (24 - 8 * i));
  d.resize(std::max<size_t>(d.size(), 2048), 0);
  // The resize above only pads short data; this one cuts data that ran past the 2048 bytes the
  // device receives.
  d.resize(2048);
  return d;
}

// The ComID goes into the first two body bytes, high byte first, so `size` must be at least 2.
Descriptor ssc(uint16_t code, uint16_t comid, size_t size) {
  std::vector<uint8_t> body(size, 0);
  body[0] = static_cast<uint8_t>(comid >> 8);
  body[1] = static_cast<uint8_t>(comid);
  return {code, body};
}

Descriptor locking(uint8_t flags) {
  std::vector<uint8_t> body(12, 0);
  body[0] = flags;
  return {0x0002, body};
}

// Serves a fixed Level 0 answer and counts security sends.
class DiscoveryPort : public OpalControlPort {
 public:
  explicit DiscoveryPort(std::vector<uint8_t> data, uint32_t error = 0)
      : data_(std::move(data)), error_(error) {}
  bool valid() const override { return true; }
  uint32_t send_control_code(uint32_t code, const void*, uint32_t, void* out, uint32_t out_length,
                             uint32_t*) override {
    // Counted before the error is returned, so a send that fails is counted as well.
    if (code == IOCTL_OPAL_SEND) ++sends;
    if (error_ != 0) return error_;
    if (code == IOCTL_OPAL_RECV)
      std::memcpy(out, data_.data(), std::min<size_t>(out_length, data_.size()));
    return 0;
  }
  int sends = 0;

 private:
  std::vector<uint8_t> data_;
  uint32_t error_;
};

// The unknown code 0xC000 is numerically above every SSC code and must still not be chosen. In the
// last case the Opal 2 descriptor is present but sits behind the one with length 0, so it is never
// reached.
TEST(OpalDevice, DiscoveryChoosesTheSscAndItsComId) {
  struct Case {
    const char* name;
    std::vector<Descriptor> features;
    uint16_t ssc;
    uint16_t comid;
  } cases[] = {
      {"opal 1 then 2", {ssc(0x0200, 0x1000, 4), ssc(0x0203, 0x2000, 16)}, 0x0203, 0x2000},
      {"opal 2 then 1", {ssc(0x0203, 0x2000, 16), ssc(0x0200, 0x1000, 4)}, 0x0203, 0x2000},
      {"enterprise and opal 1", {ssc(0x0100, 0x3000, 16), ssc(0x0200, 0x1000, 4)}, 0x0200, 0x1000},
      {"enterprise", {ssc(0x0100, 0x3000, 16)}, 0x0100, 0x3000},
      {"unknown features passed over",
       {{0xC000, std::vector<uint8_t>(40, 0xFF)}, ssc(0x0203, 0x07FE, 16)},
       0x0203,
       0x07FE},
      {"none", {{0x0001, std::vector<uint8_t>(12, 0)}}, 0, 0},
      {"length byte 0 ends the walk", {{0x0001, {}, 0}, ssc(0x0203, 0x07FE, 16)}, 0, 0},
  };
  for (const auto& c : cases) {
    auto port = std::make_shared<DiscoveryPort>(discovery(c.features));
    CZolvaOpalDevice device(port, 0);
    ASSERT_EQ(device.opal_discovery0(), 0u) << c.name;
    EXPECT_EQ(device.ssc_feature, c.ssc) << c.name;
    EXPECT_EQ(device.opal_base_comid(), c.comid) << c.name;
  }
}

TEST(OpalDevice, DiscoveryStaysInsideTheAnnouncedAndReceivedData) {
  // Past the header's length: not read.
  auto beyond = discovery({locking(0x06), ssc(0x0203, 0x07FE, 16)}, 48 + 16 - 4);
  // The locking descriptor fills bytes 48 to 63, so the SSC one starts at 64. Only 60 is
  // announced, and the walk stops before it.
  CZolvaOpalDevice a(std::make_shared<DiscoveryPort>(beyond), 0);
  ASSERT_EQ(a.opal_discovery0(), 0u);
  EXPECT_EQ(a.ssc_feature, 0);

  // A descriptor that would cross the end of the 2048 bytes ends the walk.
  std::vector<Descriptor> features = {locking(0x06), ssc(0x0203, 0x07FE, 16)};
  // These fillers bring the last descriptor close to the end: 48 + 16 + 20 + 7 * 259 = 1897. Its
  // 12 real bytes would fit, but its claimed 255 would end at 2156, past 2048, so it must be
  // dropped whole. The huge announced length leaves the buffer size as the only limit, and what
  // was read earlier stays valid.
  for (int i = 0; i < 7; ++i) features.push_back({0xC000, std::vector<uint8_t>(255, 0xAB)});
  features.push_back({0x0202, std::vector<uint8_t>(12, 0xCD), 255});
  CZolvaOpalDevice b(std::make_shared<DiscoveryPort>(discovery(features, 0xFFFFFF)), 0);
  ASSERT_EQ(b.opal_discovery0(), 0u);
  EXPECT_EQ(b.opal_base_comid(), 0x07FE);
  EXPECT_TRUE(b.opal_is_locked());
  EXPECT_EQ(b.datastore_feature, (std::array<uint8_t, 12>{}));
}

TEST(OpalDevice, LockedNeedsEnabledAndLockedAndAnSsc) {
  struct Case {
    uint8_t flags;
    bool with_ssc;
    bool locked;
  } cases[] = {
      {0x07, true, true},  {0x06, true, true},  {0x03, true, false},
      {0x05, true, false}, {0x00, true, false}, {0x07, false, false},
  };
  for (const auto& c : cases) {
    std::vector<Descriptor> f = {locking(c.flags)};
    if (c.with_ssc) f.push_back(ssc(0x0203, 0x07FE, 16));
    auto port = std::make_shared<DiscoveryPort>(discovery(f));
    CZolvaOpalDevice device(port, 0);
    ASSERT_EQ(device.opal_discovery0(), 0u);
    EXPECT_EQ(device.opal_is_locked(), c.locked) << int{c.flags} << c.with_ssc;

    // Starts as the opposite of the expected answer, so a query that never wrote its result would
    // fail the check.
    bool locked = !c.locked;
    EXPECT_EQ(sed_query_locked(port, 0, locked), 0);
    EXPECT_EQ(locked, c.locked);
    // Locked cases are left out because unlocking would go on to a session, and this port has only
    // discovery data to answer with.
    if (!c.locked) {
      EXPECT_EQ(sed_unlock(port, 0, "secret"), 0);  // nothing to do: no session opened
      EXPECT_EQ(port->sends, 0);
    }
  }
}

TEST(OpalDevice, DiscoveryFailureIsLoggedAndRefused) {
  LogCapture log;
  // The port's error 31 must appear in the log text, while both calls return -13. Each call runs
  // its own discovery, hence two identical log lines.
  auto port = std::make_shared<DiscoveryPort>(std::vector<uint8_t>{}, 31);
  bool locked = true;
  EXPECT_EQ(sed_query_locked(port, 2, locked), -13);
  EXPECT_EQ(sed_unlock(port, 2, "secret"), -13);
  EXPECT_EQ(log.text(),
            "error Try SED Discovery0 failed(31)\nerror Try SED Discovery0 failed(31)\n");
  EXPECT_EQ(port->sends, 0);
}

}  // namespace
}  // namespace zolva
