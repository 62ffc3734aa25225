/*
 * Drives the simulated BMC with complete raw requests and checks the answer, the stored drive
 * states and the journal. Most tests build a machine directory from an inline "bmc" member, open
 * it, take the Bmc from it and call handle with netfn, cmd, lun, responder, bus and data in that
 * order. A test keeps the Machine in a variable when it later reads the journal or plants a fault
 * in the state. The last test needs no machine: it calls the kernel device transport on a path
 * that does not exist.
 */
#include "simhost/bmc/bmc.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "simhost/bmc/ipmi_device.h"
#include "simhost/machine/faults.h"
#include "simhost/machine/host_config.h"
#include "simhost/machine/init.h"
#include "simhost/machine/machine.h"

namespace simhost {
namespace {

using nlohmann::json;

class BmcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("bmc_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
            "_" + std::to_string(::getpid()));
    // The process id in the name keeps parallel runs apart; the removal clears what an earlier
    // process with the same id may have left.
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // SetUp leaves no directory behind, so init_machine has to run before Machine::open.
  std::shared_ptr<const Machine> make(const json& bmc) {
    InitOptions o;
    o.from = json{{"bmc", bmc}};
    init_machine(dir_.string(), o);
    return Machine::open(dir_.string());
  }

  std::filesystem::path dir_;
};

// The tests below depend on these numbers: generation 0x30 goes with sub-commands 0x37 (map) and
// 0x34 (set), and the only drive is at bay 1, slot 4. The raw entry gives no ccode or data, so its
// defaults apply.
const json kBmc = {{"generation", "0x30"},
                   {"bays", {{{"address", "0000:3b:00.0"}, {"bay", 1}, {"slot", 4}}}},
                   {"raw", {{{"netfn", "0x30"}, {"cmd", "0x70"}}}}};

// By PCI convention devfn holds the device in its upper five bits and the function in its lower
// three, so 00.0 is 0x00.
std::vector<uint8_t> map_req(uint8_t sub, uint8_t bus, uint8_t devfn) {
  return {0x01, sub, 0x06, 0x00, 0x00, 0x00, bus, devfn};
}
// The code goes in low byte first: 0x000A becomes 0a 00 at offsets 10 and 11.
std::vector<uint8_t> set_req(uint8_t sub, uint8_t bay, uint8_t slot, uint16_t code) {
  std::vector<uint8_t> d = {0x00,
                            sub,
                            0x0E,
                            0,
                            0,
                            0,
                            0x0E,
                            0,
                            bay,
                            slot,
                            static_cast<uint8_t>(code),
                            static_cast<uint8_t>(code >> 8)};
  // Zeros fill the twelve bytes above up to 20, the length the journal check spells out in full.
  d.resize(20, 0);
  return d;
}

TEST_F(BmcTest, NoMemberNoBmc) {
  init_machine(dir_.string(), InitOptions{});
  EXPECT_FALSE(Bmc::of(Machine::open(dir_.string())).has_value());
}

TEST_F(BmcTest, BadMembersNamed) {
  const std::pair<json, std::string> cases[] = {
      {{{"generation", 300}}, "bmc.generation"},
      {{{"bays", {{{"address", "zz"}, {"bay", 1}, {"slot", 1}}}}}, "bmc.bays[0].address"},
      {{{"transport", "wmi"}}, "bmc.transport"},
      {{{"colour", 1}}, "bmc.colour"},
      {{{"raw", {{{"netfn", 1}, {"cmd", 2}, {"data", "0g"}}}}}, "bmc.raw[0].data"},
  };
  for (const auto& [v, member] : cases) {
    try {
      BmcConfig::from_json(v);
      // Reached only when nothing was thrown; without it an accepted bad value would pass
      // unnoticed.
      ADD_FAILURE() << member;
    } catch (const HostConfigError& e) {
      EXPECT_NE(std::string(e.what()).find(member), std::string::npos) << e.what();
    }
  }
}

TEST_F(BmcTest, GenerationMapAndSetAreAnsweredAndJournalled) {
  auto m = make(kBmc);
  auto bmc = Bmc::of(m);
  ASSERT_TRUE(bmc);

  BmcAnswer gen = bmc->handle({0x06, 0x59, 0, 0x20, 0, {0x00, 0xDD, 0x02, 0x00}});
  EXPECT_EQ(gen.ccode, kIpmiOk);
  // A fatal assertion, so that a short answer ends the test before the index below reads past its
  // end.
  ASSERT_GT(gen.data.size(), 10u);
  EXPECT_EQ(gen.data[10], 0x30);

  BmcAnswer map = bmc->handle({0x30, 0xD5, 0, 0x20, 0, map_req(0x37, 0x3B, 0x00)});
  EXPECT_EQ(map.ccode, kIpmiOk);
  ASSERT_GT(map.data.size(), 8u);
  EXPECT_EQ(map.data[7], 1);
  EXPECT_EQ(map.data[8], 4);

  // Bus 0x3C has no bay entry. The command still succeeds and 0xFF in both bytes says so, which
  // means the completion code alone does not prove a drive was found.
  BmcAnswer unknown = bmc->handle({0x30, 0xD5, 0, 0x20, 0, map_req(0x37, 0x3C, 0x00)});
  EXPECT_EQ(unknown.ccode, kIpmiOk);
  EXPECT_EQ(unknown.data[7], 0xFF);
  EXPECT_EQ(unknown.data[8], 0xFF);

  EXPECT_EQ(bmc->handle({0x30, 0xD5, 0, 0x20, 0, set_req(0x34, 1, 4, 0x000A)}).ccode, kIpmiOk);
  EXPECT_EQ(bmc->drive_states().at("1:4"), 0x000A);

  auto lines = m->journal().read_all();
  std::vector<json> reqs;
  // The journal may hold other calls, so only BMC requests are kept; index 1 is then the first map
  // request and index 3 the set request.
  for (auto& l : lines)
    if (l["call"] == "bmc.request") reqs.push_back(l);
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[1]["args"]["data"],
            "013706000000"
            "3b00");
  EXPECT_EQ(reqs[3]["args"]["data"],
            "0034"
            "0e0000000e00"
            "0104"
            "0a00"
            "0000000000000000");
}

TEST_F(BmcTest, MalformedRequestsAreRefusedAsViolations) {
  auto m = make(kBmc);
  auto bmc = Bmc::of(m);
  // Each case breaks one rule: a data byte missing, a foreign sub-command, a truncated map
  // request, an unlisted bay and a non-zero LUN.
  struct Case {
    BmcRequest req;
    uint8_t ccode;
  } cases[] = {
      {{0x06, 0x59, 0, 0x20, 0, {0x00, 0xDD, 0x02}}, kIpmiBadLength},
      {{0x30, 0xD5, 0, 0x20, 0, map_req(0x17, 0x3B, 0)}, kIpmiInvalidField},  // wrong generation
      {{0x30, 0xD5, 0, 0x20, 0, {0x01, 0x37, 0x06}}, kIpmiBadLength},
      {{0x30, 0xD5, 0, 0x20, 0, set_req(0x34, 9, 9, 2)}, kIpmiNotPresent},  // no such bay
      {{0x30, 0xD5, 1, 0x20, 0, map_req(0x37, 0x3B, 0)}, kIpmiInvalidLun},
  };
  for (const auto& c : cases) EXPECT_EQ(bmc->handle(c.req).ccode, c.ccode);
  size_t violations = 0;
  // contains yields 0 or 1 per journal line, so the sum counts the lines that carry a violation.
  for (auto& l : m->journal().read_all()) violations += l.contains("violation");
  EXPECT_EQ(violations, std::size(cases));
  EXPECT_TRUE(bmc->drive_states().empty());
}

TEST_F(BmcTest, RawCommandsAndUnknownOnes) {
  auto bmc = Bmc::of(make(kBmc));
  // The configured entry names only netfn and cmd, so these request bytes play no part in the
  // match.
  EXPECT_EQ(bmc->handle({0x30, 0x70, 0, 0x20, 0, {0x0C, 1, 1}}).ccode, kIpmiOk);
  EXPECT_EQ(bmc->handle({0x30, 0x71, 0, 0x20, 0, {}}).ccode, kIpmiInvalidCommand);
  // Another responder gets no answer at all, even for a command on the raw list.
  EXPECT_FALSE(bmc->handle({0x30, 0x70, 0, 0x22, 0, {}}).delivered);
}

TEST_F(BmcTest, FaultGivesCompletionCodeButKeepsData) {
  auto m = make(kBmc);
  auto bmc = Bmc::of(m);
  Fault f;
  f.point = "bmc.request";
  // The subject here is "30/d5/0137060000003b00"; the star covers everything after the first data
  // byte.
  f.match = "30/d5/01*";
  f.error = 0xD5;
  add_fault(m->state(), f);
  BmcAnswer a = bmc->handle({0x30, 0xD5, 0, 0x20, 0, map_req(0x37, 0x3B, 0x00)});
  EXPECT_EQ(a.ccode, 0xD5);
  ASSERT_GT(a.data.size(), 8u);
  EXPECT_EQ(a.data[7], 1);  // stale bytes a careless client would take for a bay
  // The first request used the fault up, so the same bytes now succeed.
  EXPECT_EQ(bmc->handle({0x30, 0xD5, 0, 0x20, 0, map_req(0x37, 0x3B, 0x00)}).ccode, kIpmiOk);
}

TEST(IpmiDevice, MissingDeviceIsATransportError) {
  BmcAnswer a;
  EXPECT_EQ(
      ipmi_device_request("/nonexistent/ipmi0", {0x06, 0x59, 0, 0x20, 0, {0, 0xDD, 2, 0}}, &a),
      -ENOENT);
}

}  // namespace
}  // namespace simhost
