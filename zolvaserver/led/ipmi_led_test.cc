/*
 * Drives SendIpmiRawCommand and SetDellDriveState against a simulated machine and judges them by
 * the requests its BMC journals and by the log lines captured. A test builds a TestMachine from a
 * JSON host description, makes its calls, then compares the journal as text. The transport and the
 * cached generation are process-wide, so the fixture resets both before each test, and loops over
 * several machines reset what they depend on themselves.
 */
#include "zolvaserver/led/ipmi_led.h"

#include <gtest/gtest.h>

#include "simhost/machine/faults.h"
#include "simhost/machine/machine.h"
#include "zolvaapi.pb.h"
#include "zolvaserver/led/ipmi_transport.h"
#include "zolvaserver/led/testing/led_test_support.h"

namespace zolva {
namespace {

using nlohmann::json;
using spdlog::level::debug;
using spdlog::level::err;

// The one bay maps PCI function 0000:3b:00.0 to bay 2, slot 5, so the drive state tests get a bay
// for 3b:0.0 and none for another function.
json bmc(const std::string& generation) {
  return {
      {"bmc",
       {{"generation", generation},
        {"bays", {{{"address", "0000:3b:00.0"}, {"bay", 2}, {"slot", 5}}}},
        {"raw",
         {{{"netfn", "0x30"}, {"cmd", "0x70"}}, {{"netfn", 6}, {"cmd", 1}, {"ccode", "0xd5"}}}}}}};
}

class IpmiLedTest : public ::testing::Test {
 protected:
  // Dropping the transport makes the next use create the platform's again. Zeroing the generation
  // forces a new query; a value kept from an earlier test would remove that request and shift the
  // expected counts.
  void SetUp() override {
    set_ipmi_transport(nullptr);
    dell_server_type = 0;
  }
  // The (netfn, cmd, data) of every request the BMC received.
  std::vector<std::string> requests() {
    // The journal grows over the machine's life, so sizes checked after a second call include the
    // requests of the first.
    std::vector<std::string> out;
    for (const auto& l : machine_->journal("bmc.request"))
      out.push_back(fmt::format("{:02x}/{:02x}/{}", l["args"]["netfn"].get<int>(),
                                l["args"]["cmd"].get<int>(), l["args"]["data"].get<std::string>()));
    return out;
  }
  bool connection_open() {
    // ipmi_transport() takes no lock of its own, so the mutex has to be held around the use.
    std::lock_guard<std::mutex> lock(ipmi_mutex());
    return ipmi_transport().is_open();
  }
  std::unique_ptr<test::TestMachine> machine_;
  test::LogCapture log_;
};

TEST_F(IpmiLedTest, RawCommandTokens) {
  machine_ = std::make_unique<test::TestMachine>(bmc("0x30"));
  EXPECT_EQ(SendIpmiRawCommand("ipmitool raw 0x30 0x70 0x0c 1 0x01"), 0);
  // Decimal 48 is 0x30 and 0x170 keeps its low 8 bits, 0x70. Only a lower-case "0x" selects
  // hexadecimal, so "0X12" stops at the X and gives 0, while "12abc" gives 12, or 0c.
  EXPECT_EQ(SendIpmiRawCommand("48 0x170 0X12 12abc 0xff"), 0);
  EXPECT_EQ(requests(), (std::vector<std::string>{"30/70/0c0101", "30/70/000cff"}));
  EXPECT_FALSE(connection_open());
}

TEST_F(IpmiLedTest, EveryCommandOfAStringIsSentAndFailuresCount) {
  machine_ = std::make_unique<test::TestMachine>(bmc("0x30"));
  EXPECT_EQ(SendIpmiRawCommand("raw 6 1&&raw 0x30 0x70 2"), -5);  // first answers 0xd5
  EXPECT_EQ(requests(), (std::vector<std::string>{"06/01/", "30/70/02"}));
  EXPECT_EQ(log_.count(debug, "Send IPMI raw command failed. rc = 0, ccode = 213"), 1u);
  // Unreadable tokens and short commands are not sent; the others still are.
  EXPECT_EQ(SendIpmiRawCommand("0x30 0x70 zz & 0x30 & 0x30 0x70 99999999999 & 0x30 0x70"), -5);
  EXPECT_EQ(requests().size(), 3u);
  EXPECT_EQ(log_.count(err, "Invalid IPMI raw command token \"zz\""), 1u);
  // A lone 0x30 supplies the network function but no command number.
  EXPECT_EQ(log_.count(err, "lacks a network function or a command"), 1u);
}

// Whatever keeps the request from the BMC is a transport error, and the connection is closed
// (COM uninitialised) after each request all the same.
TEST_F(IpmiLedTest, TransportFailures) {
  struct Case {
    const char* name;
    json host;
    const char* fault;  // a fault point hit once, or none
    const char* rc;
  } cases[] = {
      {"no BMC", json::object(), nullptr, "rc = -19"},
      {"provider instance missing", bmc("0x30"), "bmc.open", "rc = -19"},
      {"connection refused", bmc("0x30"), "wmi.ConnectServer", "rc = -19"},
      {"method call failed", bmc("0x30"), "wmi.ExecMethod", "rc = -5"},
      {"kernel device missing",
       {{"bmc", {{"transport", "device"}, {"device_path", "/nonexistent/ipmi0"}}}},
       nullptr,
       "rc = -5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The old machine goes first because make_unique would otherwise build the new one while the
    // old still exists.
    machine_.reset();
    machine_ = std::make_unique<test::TestMachine>(c.host);
    if (c.fault) {
      simhost::Fault f;
      f.point = c.fault;
      // The value has its top bit set, so as a signed 32-bit number it is negative, which is what
      // makes an HRESULT a failure.
      f.hresult = static_cast<int32_t>(0x80041001);
      simhost::add_fault(simhost::Machine::current()->state(), f);
    }
    // Each case expects exactly one matching line, so lines of the previous case must not be
    // counted.
    log_.clear();
    EXPECT_EQ(SendIpmiRawCommand("0x30 0x70"), -5);
    EXPECT_EQ(log_.count(debug, std::string("Send IPMI raw command failed. ") + c.rc), 1u);
    EXPECT_FALSE(connection_open());
    auto uninit = machine_->journal("wmi.CoUninitialize");
    ASSERT_FALSE(uninit.empty());
    // Depth 0 at the last call shows that every COM initialisation was balanced, including on the
    // paths where opening failed halfway.
    EXPECT_EQ(uninit.back()["result"]["depth"], 0);
  }
}

TEST_F(IpmiLedTest, OnlyTheBmcsOwnBusIsAddressed) {
  machine_ = std::make_unique<test::TestMachine>(bmc("0x30"));
  std::lock_guard<std::mutex> lock(ipmi_mutex());
  uint8_t rdata[8], ccode = 0xFF;
  int rlen = sizeof rdata;
  // The command comes before the network function in cmdraw, the reverse of the raw command text.
  // Bus 1 is refused as an argument, whereas responder 0x22 below is well formed and simply gets
  // no answer.
  EXPECT_EQ(ipmi_transport().cmdraw(0x70, 0x30, 0, 0x20, 1, nullptr, 0, rdata, &rlen, &ccode),
            -EINVAL);
  EXPECT_EQ(ipmi_transport().cmdraw(0x70, 0x30, 0, 0x22, 0, nullptr, 0, rdata, &rlen, &ccode),
            -ETIMEDOUT);
  // cmdraw is called directly here, so the test has to close the connection that the second
  // request opened.
  ipmi_transport().close();
}

TEST_F(IpmiLedTest, LocateSendsMapThenSetAndCachesTheGeneration) {
  machine_ = std::make_unique<test::TestMachine>(bmc("0x30"));
  EXPECT_EQ(SetDellDriveState(0x3B, 0, 0, dell_drive_state_of(zvapi::LP_LOCATE)), 0);
  // The three requests are the generation query, the map and the set. The map carries bus 3b
  // followed by 00 for device 0, function 0; the set carries bay 02 and slot 05 from the map's
  // answer, then 0a00 for the locate state.
  EXPECT_EQ(requests(), (std::vector<std::string>{"06/59/00dd0200", "30/d5/0137060000003b00",
                                                  "30/d5/00340e0000000e000205"
                                                  "0a00"
                                                  "0000000000000000"}));
  EXPECT_EQ(dell_server_type.load(), 0x30u);
  SetDellDriveState(0x3B, 0, 0, dell_drive_state_of(zvapi::LP_FAILURE));
  EXPECT_EQ(requests().size(), 5u);  // two more: the generation is known
  // Skipping the 6 characters of "30/d5/" leaves the data; 24 characters are its first 12 bytes,
  // ending in bay 02, slot 05 and 2200 for the failure state.
  EXPECT_EQ(requests()[4].substr(6, 24), "00340e0000000e0002052200");
}

TEST_F(IpmiLedTest, GenerationsAndTheirSubcommands) {
  struct Case {
    std::string generation;
    std::string map_prefix;  // empty: nothing after the query
  } cases[] = {
      {"0x11", "30/d5/0107"}, {"0x20", "30/d5/0117"}, {"0x51", "30/d5/0137"}, {"0x60", ""}};
  for (const auto& c : cases) {
    machine_.reset();
    machine_ = std::make_unique<test::TestMachine>(bmc(c.generation));
    // The generation outlives the machine, so without this the second case would still use the
    // sub-commands of the first.
    dell_server_type = 0;
    log_.clear();
    SetDellDriveState(0x3B, 0, 0, 2);
    auto r = requests();
    if (c.map_prefix.empty()) {
      EXPECT_EQ(r.size(), 1u);
      EXPECT_EQ(log_.count(debug, "Unable to determine Dell Server type"), 1u);
      // An unknown generation is not cached, so a later call queries again.
      EXPECT_EQ(dell_server_type.load(), 0u);
    } else {
      ASSERT_EQ(r.size(), 3u) << c.generation;
      EXPECT_EQ(r[1].substr(0, 10), c.map_prefix);
    }
  }
}

TEST_F(IpmiLedTest, NoBaySendsNoSet) {
  machine_ = std::make_unique<test::TestMachine>(bmc("0x30"));
  SetDellDriveState(0x3C, 1, 2, 2);
  // The two requests are the generation query and the map; 3c:1.2 has no bay, so no set follows.
  EXPECT_EQ(requests().size(), 2u);
  EXPECT_EQ(log_.count(err, "Unable to determine bay/slot for device 3c:1.2"), 1u);
}

TEST_F(IpmiLedTest, RefusedMapAnswerIsNotTakenForABay) {
  machine_ = std::make_unique<test::TestMachine>(bmc("0x30"));
  simhost::Fault f;
  f.point = "bmc.request";
  // Map data begins with 01 and set data with 00, so the pattern hits the map request alone.
  f.match = "30/d5/01*";
  f.error = 0xC3;  // the BMC timed out inside, yet its answer carries bay 2 slot 5
  simhost::add_fault(simhost::Machine::current()->state(), f);
  SetDellDriveState(0x3B, 0, 0, 2);
  ASSERT_EQ(requests().size(), 2u);
  EXPECT_EQ(log_.count(err, "Unable to determine bay/slot for device 3b:0.0"), 1u);
  EXPECT_TRUE(simhost::Machine::current()->state().read()["bmc"].is_null());
  // A refused generation query stores no generation either.
  dell_server_type = 0;
  f.match = "06/59/*";
  simhost::add_fault(simhost::Machine::current()->state(), f);
  SetDellDriveState(0x3B, 0, 0, 2);
  // Two earlier requests plus the refused query make three: without a generation no map is sent.
  EXPECT_EQ(requests().size(), 3u);
  EXPECT_EQ(dell_server_type.load(), 0u);
}

}  // namespace
}  // namespace zolva
