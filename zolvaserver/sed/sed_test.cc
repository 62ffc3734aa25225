// The client end to end against the simulated Opal drive, through an in-process port that
// decodes the kernel-driver request records itself, as the simulated kernel driver does.

#include "zolvaserver/sed/sed.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "simhost/opal/opal_responder.h"
#include "zolvaserver/sed/opal_device.h"
#include "zolvaserver/sed/opal_errors.h"
#include "zolvaserver/sed/testing/opal_test_util.h"

namespace zolva {
namespace {

using testing_util::LogCapture;

// Checks the unlock and query calls from both ends: the result and log text the caller gets, and
// the lock state, sessions and sends seen at the drive. A call goes through the port's
// send_control_code, which checks the request record, finds the controller bound to the instance
// and hands the transfer to the simulated drives. A bad record does not stop a test where it
// happens; the port collects it and the fixture's TearDown fails on it. A test calls drive()
// before the client, because that both adds the drive and binds its instance.
constexpr uint32_t kSend = 0x42474;
constexpr uint32_t kRecv = 0x42478;

// Assembles the value byte by byte, so neither host byte order nor alignment matters: 74 24 04 00
// gives 0x42474. The casts come before the shifts because a plain byte promotes to int, where 0x80
// << 24 does not fit.
uint32_t le32(const uint8_t* p) {
  return p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// Routes IOCTL_OPAL_SEND / IOCTL_OPAL_RECV by instance to the simulated drives.
class SimulatedDriverPort : public OpalControlPort {
 public:
  explicit SimulatedDriverPort(simhost::OpalDriveSet& drives) : drives_(drives) {}

  // Call this before starting threads that use the port: controllers_ is read without the mutex.
  void bind(uint32_t instance, std::string controller) {
    controllers_[instance] = std::move(controller);
  }

  bool valid() const override { return true; }

  uint32_t send_control_code(uint32_t code, const void* in_buffer, uint32_t in_length, void* out,
                             uint32_t out_length, uint32_t*) override {
    const auto* in = static_cast<const uint8_t*>(in_buffer);
    // Record layout: instance in bytes 0-3, protocol in 4, zero in 5, comid in 6-7, payload length
    // in 8-11, payload from 12, then a zero word. The 16 bytes are thus the size with no payload,
    // and the length test must stand before in[5] is read.
    if ((code != kSend && code != kRecv) || in_length < 16 || in[5] != 0) {
      return violation("malformed Opal request record");
    }
    const uint32_t instance = le32(in);
    simhost::OpalTransfer t;
    t.protocol = in[4];
    t.comid = static_cast<uint16_t>(in[6] | (in[7] << 8));
    const uint32_t length = le32(in + 8);
    if (code == kSend) {
      // The size test also guards the read of the trailing word: 512 payload bytes need a record
      // of 528, with that word at offset 524. A length near 2^32 wraps length + 16 to 15 or less,
      // which cannot equal an in_length that has passed the check for 16.
      if (in_length != length + 16 || le32(in + 12 + length) != 0 || out != nullptr ||
          out_length != 0) {
        return violation("IOCTL_OPAL_SEND record of the wrong size");
      }
      t.direction = simhost::OpalDirection::send;
      t.data = {in + 12, length};
      // Held only to the end of this branch, since violation() further down locks the same
      // non-recursive mutex. Records refused above are not counted as sends.
      std::lock_guard lock(mutex_);
      ++sends;
    } else {
      if (in_length != 16 || length != 0 || le32(in + 12) != 0 || out == nullptr ||
          out_length == 0) {
        return violation("IOCTL_OPAL_RECV record of the wrong size");
      }
      t.direction = simhost::OpalDirection::receive;
      t.length = out_length;
    }
    const auto it = controllers_.find(instance);
    // An instance that was never bound is still passed on, so the drive set decides the error and
    // no violation is noted here. DriveWithoutSecurityProtocol uses this with instance 7.
    const auto reply = drives_.respond(it == controllers_.end() ? "" : it->second, t);
    // A violation seen by the drive is only recorded; what the client gets back is still decided
    // by reply.error.
    if (!reply.violation.empty()) violation(reply.violation);
    if (reply.error != 0) return reply.error;
    if (code == kRecv)
      std::memcpy(out, reply.data.data(), std::min<size_t>(out_length, reply.data.size()));
    return 0;
  }

  std::vector<std::string> violations() {
    std::lock_guard lock(mutex_);
    return violations_;
  }
  int send_count() {
    std::lock_guard lock(mutex_);
    return sends;
  }

 private:
  // Notes the text for TearDown and gives the code the client receives for a refused record, so
  // callers can return it directly. It takes the mutex itself, so it must not be called with the
  // mutex held.
  uint32_t violation(std::string text) {
    std::lock_guard lock(mutex_);
    violations_.push_back(std::move(text));
    return 87;
  }

  // Not owned: the drive set must outlive the port.
  simhost::OpalDriveSet& drives_;
  std::map<uint32_t, std::string> controllers_;
  std::mutex mutex_;
  std::vector<std::string> violations_;
  int sends = 0;
};

class SedUnlock : public ::testing::Test {
 protected:
  // The returned pointer lets a test look at the drive's own state rather than trust the client's
  // answer. Each drive in a test needs its own instance number, since the controller name is made
  // from it.
  std::shared_ptr<simhost::OpalDrive> drive(simhost::OpalDriveConfig config,
                                            uint32_t instance = 0) {
    auto d = drives_.add("nvme" + std::to_string(instance), std::move(config));
    port_->bind(instance, "nvme" + std::to_string(instance));
    return d;
  }
  static simhost::OpalDriveConfig locked(std::string password) {
    simhost::OpalDriveConfig c;
    c.locked = true;
    c.password = std::move(password);
    return c;
  }
  // Runs after tests that expect a failure too, so even a refused unlock must have sent
  // well-formed records. The [0] is evaluated only when the expectation fails, and then the list
  // has an entry.
  void TearDown() override { EXPECT_TRUE(port_->violations().empty()) << port_->violations()[0]; }

  // Declared before port_, which keeps a reference to it: members are built in this order and
  // destroyed in reverse.
  simhost::OpalDriveSet drives_;
  std::shared_ptr<SimulatedDriverPort> port_ = std::make_shared<SimulatedDriverPort>(drives_);
};

TEST_F(SedUnlock, RightPasswordUnlocksTheGlobalRange) {
  LogCapture log;
  auto d = drive(locked("Tr0ub4dor&3"));
  EXPECT_TRUE(d->is_locked(0, 4096, false));
  EXPECT_TRUE(d->is_locked(0, 4096, true));
  // Starts as the opposite of the expected answer, so a query that returns 0 without writing it
  // fails the test.
  bool is_locked = false;
  ASSERT_EQ(sed_query_locked(port_, 0, is_locked), 0);
  EXPECT_TRUE(is_locked);

  EXPECT_EQ(sed_unlock(port_, 0, "Tr0ub4dor&3"), 0);
  EXPECT_FALSE(d->is_locked(0, 4096, false));
  EXPECT_FALSE(d->is_locked(1 << 20, 4096, true));
  EXPECT_FALSE(d->session_open());
  EXPECT_EQ(d->sessions_started(), 1u);
  // The count covers the locking query above as well, which therefore sends nothing and only
  // receives.
  EXPECT_EQ(port_->send_count(), 3);  // StartSession, Set, EndSession
  ASSERT_EQ(sed_query_locked(port_, 0, is_locked), 0);
  EXPECT_FALSE(is_locked);
  EXPECT_EQ(log.text(), "");
}

TEST_F(SedUnlock, WrongPasswordIsRefusedWithoutASession) {
  LogCapture log;
  auto d = drive(locked("right"));
  EXPECT_EQ(sed_unlock(port_, 0, "wrong-password"), -13);
  // The result -13 is shared by a refused key, a refused Set, a missing drive and a dead
  // transport; the numbers in the log line tell them apart.
  EXPECT_EQ(log.text(), "error UnlockGlobalRange failed(1380) (1)\n");
  EXPECT_TRUE(d->locked());
  EXPECT_EQ(d->failed_authentications(), 1u);
  EXPECT_FALSE(d->session_open());
  EXPECT_EQ(port_->send_count(), 1);  // no EndSession for a refused session
}

// A drive that refuses the Set (here FAIL, 0x3F) is left locked; the session is ended all the
// same, and the refusal is 1359 with the drive's status.
TEST_F(SedUnlock, RefusedSetStillEndsTheSession) {
  LogCapture log;
  auto config = locked("right");
  config.set_status = 0x3F;
  auto d = drive(config);
  EXPECT_EQ(sed_unlock(port_, 0, "right"), -13);
  // 63 is the configured 0x3F in decimal.
  EXPECT_EQ(log.text(), "error UnlockGlobalRange failed(1359) (63)\n");
  EXPECT_TRUE(d->locked());
  EXPECT_TRUE(d->is_locked(0, 4096, false));
  EXPECT_EQ(d->sessions_started(), 1u);
  EXPECT_FALSE(d->session_open());    // EndSession reached the drive
  EXPECT_EQ(port_->send_count(), 3);  // StartSession, Set, EndSession
}

TEST_F(SedUnlock, SlowDriveIsUnlockedWithinTheBoundedWait) {
  auto config = locked("");      // no key derivation: the test is about time
  config.answer_delay_ms = 250;  // five times the first wait
  auto d = drive(config);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(sed_unlock(port_, 0, ""), 0);
  // Three commands, each answered after 250 ms, take at least 3 x 250 = 750 ms. A shorter run
  // would mean that the client went on before an answer was ready.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(750));
  EXPECT_FALSE(d->locked());
  EXPECT_FALSE(d->session_open());
}

TEST_F(SedUnlock, DriveSlowerThanTheBoundTimesOut) {
  auto config = locked("");
  config.answer_delay_ms = 120000;  // far beyond the bound of 100 ms
  auto d = drive(config);
  // Built directly because the sed_unlock calls here take no timing, and a short bound keeps the
  // test quick.
  CZolvaOpalDevice device(port_, 0,
                          OpalTiming{std::chrono::milliseconds(10), std::chrono::milliseconds(10),
                                     std::chrono::milliseconds(100)});
  // Discovery comes before the unlock and must succeed in spite of the delay, so that the timeout
  // below can only come from the unlock itself.
  ASSERT_EQ(device.opal_discovery0(), 0u);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(device.opal_unlock_global_range(""), kOpalTimeout);
  // Half of the drive's 120 s delay: far above the 100 ms bound, so a busy machine does not fail
  // the test, yet too short for the answer to have been awaited.
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            std::chrono::seconds(60));  // no waiting for the answer
  EXPECT_TRUE(d->locked());
}

TEST_F(SedUnlock, TperSessionEqualToTheHostSession) {
  auto config = locked("");
  config.tper_session = 257;
  auto d = drive(config);
  EXPECT_EQ(sed_unlock(port_, 0, ""), 0);
  EXPECT_FALSE(d->locked());
  EXPECT_FALSE(d->session_open());
}

TEST_F(SedUnlock, EmptyPasswordOpensWithoutChallenge) {
  auto d = drive(locked(""));
  EXPECT_EQ(sed_unlock(port_, 0, ""), 0);
  EXPECT_FALSE(d->locked());
}

TEST_F(SedUnlock, UnlockedDriveNeedsNoSession) {
  simhost::OpalDriveConfig config;
  config.password = "set-but-unlocked";
  auto d = drive(config);
  bool is_locked = true;
  ASSERT_EQ(sed_query_locked(port_, 0, is_locked), 0);
  EXPECT_FALSE(is_locked);
  EXPECT_EQ(sed_unlock(port_, 0, "set-but-unlocked"), 0);
  // With nothing sent, the key was never tried: 0 means that the drive is unlocked, not that the
  // key is right. Checking the key of an unlocked drive takes the prove argument of
  // sed_unlock_outcome.
  EXPECT_EQ(port_->send_count(), 0);
}

// The administrator's word on a key: the failing step and the drive's answer, named.
TEST_F(SedUnlock, OutcomeNamesTheReasonOfAFailure) {
  struct Case {
    const char* name;
    bool locked;
    // Zero keeps the configuration's default and is not passed on as a status.
    uint8_t set_status;
    const char* key;
    bool prove;
    int result;
    const char* failure;
  };
  const Case cases[] = {
      {"wrong key", true, 0, "wrong", false, -13,
       "UnlockGlobalRange failed: error 1380 (the drive refused the key)"},
      {"refused set", true, 0x3F, "right", false, -13,
       "UnlockGlobalRange failed: error 1359 (the drive refused the change of its locking "
       "range)"},
      {"right key", true, 0, "right", false, 0, ""},
      {"unlocked, not proved", false, 0, "wrong", false, 0, ""},
      {"unlocked, wrong key proved", false, 0, "wrong", true, -13,
       "UnlockGlobalRange failed: error 1380 (the drive refused the key)"},
      {"unlocked, right key proved", false, 0, "right", true, 0, ""},
  };
  uint32_t instance = 0;
  for (const Case& c : cases) {
    simhost::OpalDriveConfig config = locked("right");
    config.locked = c.locked;
    if (c.set_status != 0) config.set_status = c.set_status;
    auto d = drive(config, instance);
    const SedUnlockOutcome out = sed_unlock_outcome(port_, instance, c.key, c.prove);
    EXPECT_EQ(out.result, c.result) << c.name;
    EXPECT_EQ(out.failure, c.failure) << c.name;
    // A drive stays locked only if it began locked and the unlock failed. In "unlocked, wrong key
    // proved" the result is -13, yet the drive must still be unlocked.
    EXPECT_EQ(d->locked(), c.locked && c.result != 0) << c.name;
    EXPECT_EQ(out.failure.find(c.key), std::string::npos) << c.name;  // never the key
    ++instance;
  }
}

TEST_F(SedUnlock, DriveWithoutSecurityProtocol) {
  LogCapture log;
  simhost::OpalDriveConfig config;
  config.supported = false;
  drive(config, 0);
  bool is_locked = true;
  // Not self-encrypting: not locked, so a key set for it never keeps it from service.
  EXPECT_EQ(sed_query_locked(port_, 0, is_locked), 0);
  EXPECT_FALSE(is_locked);
  EXPECT_EQ(sed_unlock(port_, 7, "x"), -13);  // an instance without a drive
  EXPECT_EQ(log.text(),
            "info Drive 0 does not support the locking query; not locked\n"
            "error Try SED Discovery0 failed(50)\n");
}

// Whether a drive is self-encrypting: the locking query answers for it, and for a drive
// without the security protocol it is "no", not a failure; a dead transport is one.
TEST_F(SedUnlock, SupportQuerySaysWhetherTheDriveIsSelfEncrypting) {
  simhost::OpalDriveConfig plain;
  plain.supported = false;
  drive(plain, 0);
  drive(simhost::OpalDriveConfig{}, 1);
  EXPECT_EQ(sed_query_supported(port_, 0), 0);
  EXPECT_EQ(sed_query_supported(port_, 1), 1);
  // The answer has three values, so a plain truth test would take -13 for yes.
  EXPECT_EQ(sed_query_supported(std::make_shared<FunctionControlPort>(nullptr), 0), -13);
}

TEST_F(SedUnlock, ClosedTransport) {
  LogCapture log;
  auto dead = std::make_shared<FunctionControlPort>(nullptr);
  EXPECT_EQ(sed_unlock(dead, 0, "x"), -13);
  // The same step fails with 50 when the instance has no drive; 1167 marks the dead transport.
  EXPECT_EQ(log.text(), "error Try SED Discovery0 failed(1167)\n");
}

// The first two kinds of damage must be tolerated, with the drive unlocked and nothing logged.
// Truncated tokens give the error of a refused key, 1380, but with 63 where a wrong password gives
// 1.
TEST_F(SedUnlock, MalformedAnswers) {
  struct Case {
    simhost::OpalMalformed malformed;
    int result;
    const char* log;
  } cases[] = {
      {simhost::OpalMalformed::compacket_length, 0, ""},
      {simhost::OpalMalformed::discovery_overrun, 0, ""},
      {simhost::OpalMalformed::truncated_tokens, -13,
       "error UnlockGlobalRange failed(1380) (63)\n"},
  };
  uint32_t instance = 0;
  for (const auto& c : cases) {
    // A fresh capture for each case, so each expected text is compared with that case's lines
    // alone.
    LogCapture log;
    auto config = locked("");
    config.malformed = c.malformed;
    auto d = drive(config, instance);
    EXPECT_EQ(sed_unlock(port_, instance, ""), c.result) << opal_malformed_name(c.malformed);
    EXPECT_EQ(log.text(), c.log) << opal_malformed_name(c.malformed);
    EXPECT_EQ(d->locked(), c.result != 0) << opal_malformed_name(c.malformed);
    ++instance;
  }
}

// Locking all drives stands in for the reboot. The last password is built with an explicit length,
// 5 + 1 + 7 = 13, because a string made from the bare literal would end at the zero byte and leave
// the cut untested.
TEST_F(SedUnlock, RebootLocksAgain) {
  auto d = drive(locked("again"));
  bool changes = false;
  d->set_lock_listener([&changes](bool) { changes = true; });
  ASSERT_EQ(sed_unlock(port_, 0, "again"), 0);
  EXPECT_TRUE(changes);
  drives_.lock_all();
  bool is_locked = false;
  ASSERT_EQ(sed_query_locked(port_, 0, is_locked), 0);
  EXPECT_TRUE(is_locked);
  // The configured password is used up to its first zero byte.
  EXPECT_EQ(sed_unlock(port_, 0, std::string("again\0ignored", 13)), 0);
  EXPECT_FALSE(d->locked());
}

TEST_F(SedUnlock, DrivesUnlockInParallelOnOneHandle) {
  auto a = drive(locked("first"), 1);
  auto b = drive(locked("second"), 2);
  // Both start at -1 so that a thread which stored no result cannot pass. Each is written by one
  // thread and read only after the joins.
  int ra = -1, rb = -1;
  std::thread ta([&] { ra = sed_unlock(port_, 1, "first"); });
  std::thread tb([&] { rb = sed_unlock(port_, 2, "second"); });
  ta.join();
  tb.join();
  EXPECT_EQ(ra, 0);
  EXPECT_EQ(rb, 0);
  EXPECT_FALSE(a->locked());
  EXPECT_FALSE(b->locked());
}

}  // namespace
}  // namespace zolva
