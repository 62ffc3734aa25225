/*
 * Drives ZolvaLedManager against a simulated machine and checks the indicator bits that end up in
 * each port's configuration space, together with the manager's snapshots, its log lines and the
 * requests a simulated BMC receives. A test first calls make(), which builds the machine and then
 * a manager on top of it, applies a configuration with set_config and sends drive requests. The
 * lighter's tick is stretched to an hour, so tests of special patterns wait for its first tick and
 * then call play_tick themselves. Teardown removes the manager before the machine.
 */
#include "zolvaserver/led/led_manager.h"

#include <gtest/gtest.h>

#include <thread>

#include "simhost/machine/enclosure.h"
#include "zolvaserver/led/ipmi_led.h"
#include "zolvaserver/led/ipmi_transport.h"
#include "zolvaserver/led/pci_devices.h"
#include "zolvaserver/led/testing/led_test_support.h"

namespace zolva {
namespace {

using nlohmann::json;
using spdlog::level::debug;
using spdlog::level::info;
using spdlog::level::warn;

constexpr uint64_t kS0 = make_pci_address(0, 0x3A, 0x02, 0);
constexpr uint64_t kS1 = make_pci_address(0, 0x3A, 0x03, 0);
// A slot port whose indicators are incomplete: its registers are found, yet the manager marks it
// unsupported.
constexpr uint64_t kAttnOnly = make_pci_address(0, 0x3A, 0x04, 0);
using test::kHigh;
using test::kPlain;
// In these ports the PCI Express capability starts at 0x40 and Slot Control lies 0x18 into it, so
// the two bytes are at 0x58 and 0x59.
constexpr uint32_t kAttnByte = 0x40 + 0x18;  // Slot Control bits 7:6
constexpr uint32_t kPwrByte = 0x40 + 0x19;   // Slot Control bits 9:8 as bits 1:0

// Describes five PCI functions; make() adds kHigh as the sixth. A top-level key in extra replaces
// the whole entry of that name, so passing "pci" would drop the ports listed here.
json machine_with_slots(json extra = json::object()) {
  json from = {{"pci",
                {{{"address", "0000:ff:1e.3"}, {"vendor_id", "0x8086"}},
                 test::slot_port(kS0),
                 test::slot_port(kS1),
                 test::slot_port(kAttnOnly, true, false),
                 test::plain_function(kPlain)}}};
  for (auto it = extra.begin(); it != extra.end(); ++it) from[it.key()] = it.value();
  return from;
}

// Drops the domain, which a configuration carries separately in led_domain.
uint32_t packed(uint64_t address) {
  return static_cast<uint32_t>(address & 0xFFFFFF);
}

// led_bdf and led_domain are parallel lists, so both get one entry per slot in the same order. The
// manager numbers the slots from offset by position: with offset 4 the second slot is 5.
zvapi::LedConfig config_of(std::initializer_list<uint64_t> slots, uint32_t offset = 0) {
  zvapi::LedConfig c;
  for (uint64_t a : slots) {
    c.add_led_bdf(packed(a));
    c.add_led_domain(pci_domain(a));
  }
  c.set_slot_id_offset(offset);
  return c;
}

// The drive's own address is the same for every target, while the slot address varies. Requests
// can therefore be told apart by slot, or by path when there is no slot address.
PdLedTarget target(uint64_t slot, uint32_t state = 0, std::string path = "\\\\?\\pd") {
  PdLedTarget t;
  t.slot_address = slot;
  t.device_address = make_pci_address(0, 0x3B, 0, 0);
  t.device_path = std::move(path);
  t.state = state;
  return t;
}

class LedManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The transport and the server type are process-wide, so values left by an earlier test would
    // otherwise carry over into this one.
    set_ipmi_transport(nullptr);
    dell_server_type = 0;
  }
  // The machine has to exist before the manager, whose requests read and write its ports. Tests
  // that need a BMC describe it in extra.
  void make(json extra = json::object()) {
    machine_ = std::make_unique<test::TestMachine>(machine_with_slots(std::move(extra)));
    machine_->add_function(kHigh, simhost::slot_port_config({}));
    // Low bits of Slot Control that are not indicator fields, to see they are kept.
    for (uint64_t a : {kS0, kS1, kAttnOnly, kHigh}) {
      // 0x14 leaves the attention field at 00b, which no built-in state uses, so a later 0xC0 or
      // 0x40 must have been written by the manager. The power field starts at 11b, the built-in
      // off.
      machine_->set_config(a, kAttnByte, 0x14);
      machine_->set_config(a, kPwrByte, 0x10 | 0x03);
    }
    mgr_ = std::make_unique<ZolvaLedManager>();
    mgr_->set_tick_interval(std::chrono::hours(1));  // tests play ticks themselves
  }
  // (power field, attention field) of a slot, as its configuration file holds them.
  std::pair<uint32_t, uint32_t> fields(uint64_t a) {
    // The masks cut away the bits that are not indicator fields: 0x13 in the power byte reads as
    // 0x03, 0xD4 in the attention byte as 0xC0.
    return {machine_->config(a, kPwrByte) & 0x03, machine_->config(a, kAttnByte) & 0xC0};
  }
  // The lighter plays its first tick as soon as it starts; wait for it, so that it sleeps
  // (for the hour set above) while the test plays ticks itself.
  void wait_first_tick() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (mgr_->ticks_played() == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // A failing ASSERT leaves this helper but not the test that called it, which then goes on with
    // its own checks.
    ASSERT_GT(mgr_->ticks_played(), 0u);
  }
  // The manager's destructor joins the lighter and writes the normal pattern to the slots, so the
  // machine must still be there.
  void TearDown() override {
    mgr_.reset();
    machine_.reset();
  }

  test::LogCapture log_;
  std::unique_ptr<test::TestMachine> machine_;
  std::unique_ptr<ZolvaLedManager> mgr_;
};

TEST_F(LedManagerTest, SetConfigRegistersSlots) {
  make();
  // Numbers follow the list position even for entries that cannot be driven: kAttnOnly gets 6,
  // kPlain 7 and kHigh 8.
  mgr_->set_config(config_of({kS0, kS1, kAttnOnly, kPlain, kHigh}, 4));
  EXPECT_TRUE(mgr_->configured);
  EXPECT_EQ(mgr_->led_count(), 5);
  auto slots = mgr_->slots_snapshot();
  ASSERT_EQ(slots.size(), 5u);
  EXPECT_EQ(slots[kS0].slot_id, 4);
  EXPECT_TRUE(slots[kS0].regs_loaded);
  EXPECT_TRUE(slots[kS0].supported);
  EXPECT_EQ(slots[kS0].attn_offset, kAttnByte);
  EXPECT_EQ(slots[kS0].pwr_offset, kPwrByte);
  EXPECT_TRUE(slots[kAttnOnly].regs_loaded);
  EXPECT_FALSE(slots[kAttnOnly].supported);
  // A function without readable slot registers is still registered and keeps its number.
  EXPECT_FALSE(slots[kPlain].regs_loaded);
  EXPECT_EQ(slots[kPlain].slot_id, 7);
  EXPECT_TRUE(slots[kHigh].high_domain);
  EXPECT_EQ(log_.count(warn, "Failed to query led reg of 00000:3b:00.0"), 1u);

  int32_t id = 0;
  EXPECT_EQ(mgr_->get_slot_id(kS1, id), 0);
  EXPECT_EQ(id, 5);
  mgr_->add_led_device(kS1, -1);  // a drive registers its slot: the number stays
  EXPECT_EQ(mgr_->get_slot_id(kS1, id), 0);
  EXPECT_EQ(id, 5);
  // Registering an unknown address with -1 makes it known without a number, so the lookup succeeds
  // with -1. An address that was not registered also yields -1 but returns -2, so the return code
  // is what separates the two cases.
  mgr_->add_led_device(make_pci_address(0, 0x3A, 0x05, 0), -1);
  EXPECT_EQ(mgr_->get_slot_id(make_pci_address(0, 0x3A, 0x05, 0), id), 0);
  EXPECT_EQ(id, -1);
  EXPECT_EQ(mgr_->get_slot_id(make_pci_address(0, 0x3A, 0x06, 0), id), -2);
  EXPECT_EQ(id, -1);

  mgr_->clear_config();
  EXPECT_FALSE(mgr_->configured);
  EXPECT_EQ(log_.count(info, "LED config cleared"), 1u);
  // Clearing affects the configured flag alone; the registered slots can still be looked up.
  EXPECT_EQ(mgr_->get_slot_id(kS1, id), 0);
}

TEST_F(LedManagerTest, AtMostThirtyTwoSlots) {
  make();
  zvapi::LedConfig c;
  // The shift by 8 makes 40 different addresses, from 0x500000 to 0x502700, so the 32 slots below
  // come from the limit and not from duplicates. No led_domain is given, which puts them in domain
  // 0.
  for (int i = 0; i < 40; ++i) c.add_led_bdf(0x500000 + (i << 8));  // none of them on the bus
  mgr_->set_config(c);
  EXPECT_EQ(mgr_->led_count(), 32);
  EXPECT_EQ(mgr_->slots_snapshot().size(), 32u);
  std::lock_guard<std::mutex> lock(pci_access_mutex());
  // Five functions from machine_with_slots plus kHigh.
  EXPECT_EQ(pci_device_count(), 6u);  // looking for them rescanned, never duplicated
}

TEST_F(LedManagerTest, RegisterBytesOfEveryPattern) {
  make();
  mgr_->set_config(config_of({kS0, kHigh}));
  struct Case {
    int32_t pattern;
    uint32_t pwr, attn;
  } cases[] = {{zvapi::LP_NORMAL, 0x03, 0xC0},   {zvapi::LP_FAILURE, 0x03, 0x40},
               {zvapi::LP_REBUILD, 0x01, 0x40},  {zvapi::LP_LOCATE, 0x01, 0xC0},
               {zvapi::LP_HOTSPARE, 0x02, 0xC0}, {zvapi::LP_NONE, 0x03, 0xC0}};
  for (const auto& c : cases) {
    // One port in domain 0 and one in a high domain get the same bytes as long as no register
    // values are configured.
    for (uint64_t slot : {kS0, kHigh}) {
      mgr_->set_pd_led(target(slot), c.pattern);
      EXPECT_EQ(fields(slot), std::make_pair(c.pwr, c.attn)) << c.pattern;
      EXPECT_EQ(machine_->config(slot, kAttnByte) & 0x3F, 0x14u);  // other bits kept
      EXPECT_EQ(machine_->config(slot, kPwrByte) & 0xFC, 0x10u);   // slot power stays on
    }
  }
  EXPECT_EQ(log_.count(info, "Set slot 0 LED (00000:3a:02.0) to pattern hotspare"), 1u);
  EXPECT_EQ(log_.count(info, "Set slot 1 LED (10000:af:03.1) to pattern unknown"), 1u);
}

TEST_F(LedManagerTest, ConfiguredValuesAndPatterns) {
  make();
  zvapi::LedConfig c = config_of({kS0, kHigh});
  c.set_use_conf_addr(true);
  (*c.mutable_pwr_state())[zvapi::LS_OFF] = 0x00;   // this port: 00b is off
  (*c.mutable_attn_state())[zvapi::LS_ON] = 0x80;   // and 10b is on
  (*c.mutable_attn_state())[zvapi::LS_OFF] = 0xC1;  // bit 0 is not the field's: never written
  c.set_use_conf_pattern(true);
  zvapi::LedPairState failure;
  failure.set_pwr(zvapi::LS_OFF);
  failure.set_attn(zvapi::LS_ON);
  (*c.mutable_pattern())[zvapi::LP_FAILURE] = failure;
  zvapi::LedPairState normal;  // LP_NORMAL (off, off)
  (*c.mutable_pattern())[zvapi::LP_NORMAL] = normal;
  mgr_->set_config(c);
  mgr_->set_pd_led(target(kS0), zvapi::LP_FAILURE);
  // Failure is power off and attention on, which this configuration maps to 0x00 and 0x80 in place
  // of the built-in 0x03 and 0x40.
  EXPECT_EQ(fields(kS0), std::make_pair(0x00u, 0x80u));
  mgr_->set_pd_led(target(kS0), zvapi::LP_NORMAL);
  // The configured 0xC1 reaches the register as 0xC0, and the low bits still read 0x14 below.
  EXPECT_EQ(fields(kS0), std::make_pair(0x00u, 0xC0u));
  EXPECT_EQ(machine_->config(kS0, kAttnByte) & 0x3F, 0x14u);
  mgr_->set_pd_led(target(kHigh), zvapi::LP_FAILURE);  // high domain: built-in values
  EXPECT_EQ(fields(kHigh), std::make_pair(0x03u, 0x40u));

  mgr_->set_config(config_of({}));  // without use_conf_addr the earlier values stay
  // values_of returns the table entry as configured, so 0xC1 shows here unmasked. Blink was not
  // configured and still has its built-in values.
  EXPECT_EQ(mgr_->values_of(zvapi::LS_OFF), std::make_pair(0x00u, 0xC1u));
  EXPECT_EQ(mgr_->values_of(zvapi::LS_BLINK), std::make_pair(0x02u, 0x80u));
}

TEST_F(LedManagerTest, ResetPatternAndRewritingEverySlot) {
  make();
  zvapi::LedConfig c = config_of({kS0, kS1});
  c.set_reset_pattern_before_set("LOCATE");
  mgr_->set_config(c);
  EXPECT_EQ(mgr_->reset_pattern(), zvapi::LP_LOCATE);
  mgr_->set_pd_led(target(kS1), zvapi::LP_FAILURE);
  // 0x15 clears slot 1's attention field to 00b while its recorded pattern is still failure.
  machine_->set_config(kS1, kAttnByte, 0x15);  // someone else changed slot 1
  log_.clear();
  // The request names slot 0, but slot 1 is rewritten from its record as well, which restores the
  // field changed above.
  mgr_->set_pd_led(target(kS0), zvapi::LP_REBUILD);
  // Locate on slot 0 first, then every recorded slot in address order.
  const auto d = log_.at(debug);
  std::vector<std::string> writes;
  for (const auto& line : d)
    if (line.rfind("Set (", 0) == 0) writes.push_back(line);
  // ON OFF is the locate reset, ON ON is rebuild, and OFF ON is slot 1's recorded failure. Slot 1
  // gets no reset write of its own.
  EXPECT_EQ(writes, (std::vector<std::string>{"Set (00000:3a:02.0) LED state with ON OFF",
                                              "Set (00000:3a:02.0) LED state with ON ON",
                                              "Set (00000:3a:03.0) LED state with OFF ON"}));
  EXPECT_EQ(fields(kS1), std::make_pair(0x03u, 0x40u));

  // An unknown name falls back to the normal pattern, so a reset still takes place, whereas an
  // empty text sets LP_NONE.
  for (auto [text, want] : {std::pair<std::string, int32_t>{"hotspare", zvapi::LP_HOTSPARE},
                            {"bogus", zvapi::LP_NORMAL},
                            {"", zvapi::LP_NONE}}) {
    c.set_reset_pattern_before_set(text);
    mgr_->set_config(c);
    EXPECT_EQ(mgr_->reset_pattern(), want) << text;
  }
}

TEST_F(LedManagerTest, DriveStatesAndWays) {
  make();
  mgr_->set_config(config_of({kS0, kS1, kAttnOnly}));
  struct Case {
    uint32_t state;
    int32_t pattern;
  } cases[] = {{zvapi::PDS_ONLINE, zvapi::LP_NORMAL},
               {zvapi::PDS_OFFLINE, zvapi::LP_NORMAL},
               {zvapi::PDS_UNCONFIGURED_GOOD, zvapi::LP_NORMAL},
               {zvapi::PDS_MISSING, zvapi::LP_FAILURE},
               {zvapi::PDS_FAILED, zvapi::LP_FAILURE},
               {zvapi::PDS_UNCONFIGURED_BAD, zvapi::LP_FAILURE},
               {zvapi::PDS_REBUILD, zvapi::LP_REBUILD},
               {zvapi::PDS_HOTSPARE, zvapi::LP_HOTSPARE}};
  // update_pd_led derives the pattern from the drive state: missing, failed and unconfigured bad
  // drives share the failure pattern, while offline counts as normal.
  for (const auto& c : cases) {
    mgr_->update_pd_led(target(kS0, c.state));
    EXPECT_EQ(mgr_->slot_patterns_snapshot()[kS0], c.pattern) << c.state;
  }
  // locate_pd ignores the drive state: a failed drive still shows locate.
  mgr_->locate_pd(target(kS0, zvapi::PDS_FAILED));
  EXPECT_EQ(mgr_->slot_patterns_snapshot()[kS0], zvapi::LP_LOCATE);

  // No slot address: recorded under the path, nothing driven.
  log_.clear();
  // The address is still taken as having no slot with bit 32 set as well.
  mgr_->set_pd_led(target(kNoSlotAddress | 0x100000000ull, 0, "\\\\?\\nvme#1"), zvapi::LP_FAILURE);
  EXPECT_EQ(mgr_->path_patterns_snapshot().at("\\\\?\\nvme#1"), zvapi::LP_FAILURE);
  EXPECT_EQ(log_.count(info, "Set slot N/A LED (\\\\?\\nvme#1) to pattern failure"), 1u);
  // The path is the key here, so the removal finds the entry although the address differs from the
  // one it was set with.
  mgr_->remove_pd(target(kNoSlotAddress, 0, "\\\\?\\nvme#1"));
  EXPECT_TRUE(mgr_->path_patterns_snapshot().empty());

  // Unknown and unsupported slots change nothing.
  mgr_->set_pd_led(target(make_pci_address(0, 0x70, 0, 0)), zvapi::LP_FAILURE);
  EXPECT_EQ(
      log_.count(warn, "BDF (00000:70:00.0) not found in map, skip update led state with failure"),
      1u);
  mgr_->set_pd_led(target(kAttnOnly), zvapi::LP_FAILURE);
  EXPECT_EQ(log_.count(warn, "BDF (00000:3a:04.0) led is not supported"), 1u);
  // The refused request leaves no record, so later rewrites of recorded slots will not touch this
  // one.
  EXPECT_EQ(mgr_->slot_patterns_snapshot().count(kAttnOnly), 0u);
  mgr_->set_all_leds(zvapi::LP_REBUILD);  // still written: its capability was found
  EXPECT_EQ(fields(kAttnOnly), std::make_pair(0x01u, 0x40u));

  // A removed drive's slot shows normal and stays registered.
  mgr_->remove_pd(target(kS0));
  EXPECT_EQ(fields(kS0), std::make_pair(0x03u, 0xC0u));
  EXPECT_EQ(mgr_->slot_patterns_snapshot().count(kS0), 0u);
  // -5 is neither a slot number used here nor the -1 of a failed lookup, so the 0 below must come
  // from the call.
  int32_t id = -5;
  EXPECT_EQ(mgr_->get_slot_id(kS0, id), 0);
  EXPECT_EQ(id, 0);
}

TEST_F(LedManagerTest, SpecialPatternOverEightTicks) {
  make();
  zvapi::LedConfig c = config_of({kS0, kS1});
  auto* steps = (*c.mutable_special_pattern())[zvapi::LP_LOCATE].mutable_pattern_steps();
  auto add = [&](zvapi::LedType type, zvapi::LedState stat, uint32_t ms) {
    auto* s = steps->Add();
    s->set_type(type);
    s->set_stat(stat);
    s->set_ms(ms);
  };
  // The steps make four ticks of 125 ms: 250 ms gives ticks 0 and 1, and the two 125 ms steps give
  // ticks 2 and 3. The last one is therefore logged as locate-3.
  add(zvapi::LT_ATTN, zvapi::LS_ON, 250);
  add(zvapi::LT_PWR, zvapi::LS_BLINK, 125);
  add(zvapi::LT_ATTN, zvapi::LS_OFF, 125);
  mgr_->set_config(c);
  EXPECT_TRUE(mgr_->lighter_running());
  // Without this wait the lighter's own tick 0 could land between a play_tick below and the check
  // that follows it.
  wait_first_tick();
  EXPECT_EQ(log_.count(debug, "locate-3: ATTN->OFF"), 1u);
  mgr_->set_pd_led(target(kS1), zvapi::LP_FAILURE);
  mgr_->locate_pd(target(kS0));
  EXPECT_EQ(mgr_->active_specials_snapshot().at(kS0), zvapi::LP_LOCATE);

  // ticks: attn on, attn on, pwr blink, attn off, then again from the start
  const std::pair<uint32_t, uint32_t> want[8] = {{0x03, 0x40}, {0x03, 0x40}, {0x02, 0xC0},
                                                 {0x03, 0xC0}, {0x03, 0x40}, {0x03, 0x40},
                                                 {0x02, 0xC0}, {0x03, 0xC0}};
  for (int t = 0; t < 8; ++t) {
    mgr_->play_tick(t);
    EXPECT_EQ(fields(kS0), want[t]) << "tick " << t;
    EXPECT_EQ(fields(kS1), std::make_pair(0x03u, 0x40u));  // not playing: left alone
  }
  mgr_->set_pd_led(target(kS0), zvapi::LP_FAILURE);  // no special entry: stops at once
  EXPECT_TRUE(mgr_->active_specials_snapshot().empty());
  // Had locate still been active, this tick would have written 0x02 and 0xC0 over the failure
  // pattern.
  mgr_->play_tick(2);
  EXPECT_EQ(fields(kS0), std::make_pair(0x03u, 0x40u));
}

TEST_F(LedManagerTest, BlinkingForAMinuteKeepsTheDeviceList) {
  make();
  zvapi::LedConfig c = config_of({kS0});
  auto* s = (*c.mutable_special_pattern())[zvapi::LP_LOCATE].add_pattern_steps();
  s->set_type(zvapi::LT_ATTN);
  s->set_stat(zvapi::LS_ON);
  s->set_ms(125);
  auto* off = (*c.mutable_special_pattern())[zvapi::LP_LOCATE].add_pattern_steps();
  off->set_type(zvapi::LT_ATTN);
  off->set_ms(125);
  size_t devices;
  {
    std::lock_guard<std::mutex> lock(pci_access_mutex());
    devices = pci_device_count();
  }
  // With 1 ms ticks the 480 ticks of a real minute (480 x 125 ms = 60 s) pass much faster. The
  // interval is set before set_config because that call starts the lighter.
  mgr_->set_tick_interval(std::chrono::milliseconds(1));
  mgr_->set_config(c);
  mgr_->locate_pd(target(kS0));
  // Counting starts after the locate request, so the ticks waited for are played with an active
  // special pattern.
  const auto start = mgr_->ticks_played();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (mgr_->ticks_played() < start + 480 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GE(mgr_->ticks_played(), start + 480);  // a minute of 125 ms ticks
  {
    // The lighter is still running and writing registers here, so the count is read under the PCI
    // lock.
    std::lock_guard<std::mutex> lock(pci_access_mutex());
    EXPECT_EQ(pci_device_count(), devices);
  }
  mgr_.reset();  // joins the lighter, then every slot back to normal
  EXPECT_EQ(log_.count(info, "LED lighter thread: started"), 1u);
  EXPECT_EQ(fields(kS0), std::make_pair(0x03u, 0xC0u));
}

TEST_F(LedManagerTest, PatternsWithoutATickStartNoLighter) {
  make();
  zvapi::LedConfig c = config_of({kS0});
  auto* s = (*c.mutable_special_pattern())[zvapi::LP_LOCATE].add_pattern_steps();
  s->set_type(zvapi::LT_ATTN);
  // 100 ms is shorter than one 125 ms tick, so the step yields nothing and the pattern is dropped.
  s->set_ms(100);
  mgr_->set_config(c);
  EXPECT_FALSE(mgr_->lighter_running());
  EXPECT_TRUE(mgr_->special_ticks(zvapi::LP_LOCATE).empty());
  EXPECT_EQ(log_.count(warn, "Special pattern locate gives no 125 ms tick"), 1u);
  mgr_->locate_pd(target(kS0));  // the built-in locate
  EXPECT_EQ(fields(kS0), std::make_pair(0x01u, 0xC0u));
}

TEST_F(LedManagerTest, VendorPathGoesToTheBmc) {
  make({{"bmc",
         {{"generation", "0x30"},
          {"bays", {{{"address", "0000:3b:00.0"}, {"bay", 1}, {"slot", 3}}}}}}});
  zvapi::LedConfig c = config_of({kS0});
  // The vendor comparison is case-sensitive, so this spelling must send nothing to the BMC.
  c.set_vendor("dell inc.");  // differs in case only: the register way
  mgr_->set_config(c);
  mgr_->locate_pd(target(kS0));
  EXPECT_TRUE(machine_->journal("bmc.request").empty());
  EXPECT_EQ(fields(kS0), std::make_pair(0x01u, 0xC0u));

  c.set_vendor("Dell Inc.");
  mgr_->set_config(c);
  // With the exact vendor name the drive is found by its own address, 0000:3b:00.0, which the BMC
  // description above lists as a bay.
  mgr_->locate_pd(target(kNoSlotAddress));  // even without a slot address
  auto sent = machine_->journal("bmc.request");
  // The first locate sends three requests, of which the last carries the pattern.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2]["args"]["data"],
            "00340e0000000e000103"
            "0a00"
            "0000000000000000");
  // On this way the pattern is recorded under the drive's address, and remove_pd erases that
  // record again.
  EXPECT_EQ(mgr_->device_patterns_snapshot().at(make_pci_address(0, 0x3B, 0, 0)), zvapi::LP_LOCATE);
  mgr_->remove_pd(target(kNoSlotAddress));
  sent = machine_->journal("bmc.request");
  EXPECT_EQ(sent.back()["args"]["data"],
            "00340e0000000e000103"
            "0200"
            "0000000000000000");
  EXPECT_TRUE(mgr_->device_patterns_snapshot().empty());
}

TEST_F(LedManagerTest, EnableCommand) {
  make({{"bmc", {{"raw", {{{"netfn", "0x30"}, {"cmd", "0x70"}}}}}}});
  zvapi::LedConfig c;
  // The text "null" stands for no command, so this call sends nothing and logs no "LED config
  // enabled".
  c.set_enabled_cmd("null");
  mgr_->set_config(c);
  c.set_enabled_cmd("ipmitool raw 0x30 0x70 0x0c 1");
  mgr_->set_config(c);
  EXPECT_EQ(log_.count(info, "LED config enabled"), 1u);
  // The simulated BMC describes command 0x70 but not 0x71, so this request is sent and fails. That
  // is why the journal below holds two requests although one command succeeded.
  c.set_enabled_cmd("ipmitool raw 0x30 0x71");
  mgr_->set_config(c);
  EXPECT_EQ(log_.count(spdlog::level::err, "Failed to enable LED. Command: ipmitool raw 0x30 0x71"),
            1u);
  EXPECT_EQ(machine_->journal("bmc.request").size(), 2u);
}

TEST_F(LedManagerTest, SampleLedConfOfAFreshMachineLightsItsSlots) {
  make();
  simhost::install_sample_led_conf(machine_->dir(), {kS0, kS1});
  zvapi::LedConfig conf;
  ASSERT_EQ(mgr_->load_config(conf), 0);
  EXPECT_EQ(log_.count(info, "Read Simhost default LED config"), 1u);
  EXPECT_EQ(log_.count(info,
                       "Read product LED config: C:\\Program "
                       "Files\\Quorvantine\\led_conf\\Simhost\\Simhost Server S1.yaml"),
            1u);
  EXPECT_EQ(conf.led_bdf_size(), 2);
  EXPECT_TRUE(conf.init_all_led());
  // 0x11 sets the power field to 01b, the built-in on. The 0x03 checked below therefore proves
  // that init_all_led wrote the slot.
  machine_->set_config(kS0, kPwrByte, 0x11);  // power indicator on before the service starts
  mgr_->set_config(conf);
  wait_first_tick();
  EXPECT_EQ(fields(kS0), std::make_pair(0x03u, 0xC0u));  // init_all_led: normal everywhere
  int32_t id = -1;
  EXPECT_EQ(mgr_->get_slot_id(kS1, id), 0);
  EXPECT_EQ(id, 1);
  mgr_->locate_pd(target(kS1));
  // The sample's locate lights attention at tick 0 and has it off at tick 2, with power off at
  // both.
  mgr_->play_tick(0);
  EXPECT_EQ(fields(kS1), std::make_pair(0x03u, 0x40u));  // the sample's blinking locate
  mgr_->play_tick(2);
  EXPECT_EQ(fields(kS1), std::make_pair(0x03u, 0xC0u));
}

TEST_F(LedManagerTest, GetInstanceIsOneManager) {
  // The process-wide manager is separate from the mgr_ other tests build, so it is still
  // unconfigured whichever tests ran before. No machine is made, since nothing is driven here.
  auto a = ZolvaLedManager::GetInstance();
  auto b = ZolvaLedManager::GetInstance();
  EXPECT_EQ(a.get(), b.get());
  EXPECT_FALSE(a->configured);
}

}  // namespace
}  // namespace zolva
