// The management calls over gRPC, on a service running on a simulated machine: drives,
// groups, virtual drives, configuration, events and consistency checks.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "simhost/machine/faults.h"
#include "simhost/machine/journal.h"
#include "simhost/machine/machine.h"
#include "zolvaserver/platform/paths.h"
#include "zolvaserver/service/service_calls.h"
#include "zolvaserver/service/testing/service_harness.h"
#include "zolvaserver/service/zolva_service.h"

namespace zolva {
namespace {

using namespace std::chrono_literals;
using testing::client_context;
using testing::LogWatch;
using testing::ServiceHarness;
using testing::ServiceHarnessOptions;
using testing::wait_for;

// Fixture of the tests that talk to the service through its gRPC stub. The helpers are static and
// take the harness as an argument, so a test decides itself when the service starts and how many
// controllers it has. They check with EXPECT, since gtest's ASSERT macros return without a value
// and do not compile in a function that returns one; a failed helper therefore records its failure
// and the test goes on.
class CallsTest : public ::testing::Test {
 protected:
  // A member rather than a local, so it is constructed before the test body runs and destroyed
  // after it: a harness that is a local of the body starts and stops while this object is alive.
  testing::ShortServiceKnobs knobs_{200ms};

  // A started service over `nvme` simulated controllers.
  static std::unique_ptr<ServiceHarness> started(uint32_t nvme) {
    ServiceHarnessOptions o;
    o.nvme_count = nvme;
    auto h = std::make_unique<ServiceHarness>(o);
    // A failed start is recorded here and the harness returned all the same; what the caller then
    // sees is calls answered as not activated. Tests that must stop at this point build the
    // harness themselves and use ASSERT.
    EXPECT_EQ(h->service->Initialize(), 0);
    return h;
  }

  // Creates drives from the given identities; the per-entry results.
  static zvapi::PhysicalDriveCreateReply create_pds(ServiceHarness& h,
                                                    const std::vector<std::string>& devs,
                                                    const std::vector<int32_t>& ids = {}) {
    // Devices and ids are matched by position, and `ids` may be shorter than `devs`: an entry
    // without an id gets the lowest free one. An id of -1 asks for the same and keeps the later
    // ids aligned with their devices.
    zvapi::PhysicalDriveCreateRequest req;
    for (const auto& d : devs) req.add_nvme_devs(d);
    for (int32_t id : ids) req.add_pd_ids(id);
    zvapi::PhysicalDriveCreateReply reply;
    grpc::Status s = h.stub->PhysicalDriveCreate(client_context(60).get(), req, &reply);
    // The call is OK even when entries in it are refused, so this line does not prove that a drive
    // was made. Callers look at the code of the entries they depend on.
    EXPECT_TRUE(s.ok()) << s.error_message();
    return reply;
  }

  // Hands back the raw status instead of checking it, because the tests use it for refusals as
  // well as for groups that must come up. The order of `pds` is kept in the request.
  static grpc::Status create_dg(ServiceHarness& h, zvapi::DriveGroupMode mode,
                                const std::vector<uint32_t>& pds,
                                zvapi::DriveGroupCreateReply* reply) {
    zvapi::DriveGroupCreateRequest req;
    req.set_mode(mode);
    for (uint32_t id : pds) req.add_pd_ids(id);
    return h.stub->DriveGroupCreate(client_context(60).get(), req, reply);
  }

  static zvapi::PhysicalDriveInfo describe_pd(ServiceHarness& h, int32_t id) {
    zvapi::PhysicalDriveDescribeRequest req;
    req.set_pd_id(id);
    zvapi::PhysicalDriveDescribeReply reply;
    // The context is a temporary that lives until the end of the full expression, which covers the
    // blocking call. A gRPC client context serves one call, so a new one is made here and in the
    // other helpers. When the call fails, the failure is recorded and an empty drive is returned,
    // whose id reads 0; tests that expect a refusal call the stub directly.
    EXPECT_TRUE(h.stub->PhysicalDriveDescribe(client_context().get(), req, &reply).ok());
    return reply.physical_drive();
  }

  // Sends one attribute and its value as text and returns the status unchecked, so that the same
  // helper serves accepted edits and the tables of refusals.
  static grpc::Status edit_pd(ServiceHarness& h, int32_t id, const std::string& attr,
                              const std::string& val) {
    zvapi::PhysicalDriveEditRequest req;
    req.set_pd_id(id);
    req.set_attr(attr);
    req.set_val(val);
    zvapi::PhysicalDriveEditReply reply;
    return h.stub->PhysicalDriveEdit(client_context(60).get(), req, &reply);
  }

  static grpc::Status edit_dg(ServiceHarness& h, int32_t id, const std::string& attr,
                              const std::string& val) {
    zvapi::DriveGroupEditRequest req;
    req.set_dg_id(id);
    req.set_attr(attr);
    req.set_val(val);
    zvapi::DriveGroupEditReply reply;
    return h.stub->DriveGroupEdit(client_context(60).get(), req, &reply);
  }

  static std::vector<uint64_t> event_codes(ServiceHarness& h) {
    zvapi::EventListRequest req;
    req.set_starttime(0);
    // The largest value of a signed 64-bit integer, 9223372036854775807. With a start of 0 the
    // interval takes in every event with a time that is not negative; ~0ull itself would turn into
    // -1 if read as signed.
    req.set_endtime(~0ull >> 1);
    zvapi::EventListReply reply;
    EXPECT_TRUE(h.stub->EventList(client_context().get(), req, &reply).ok());
    // The codes keep the order of the reply. The replacement test relies on this when it looks for
    // a creation that follows a deletion; the others merely count.
    std::vector<uint64_t> codes;
    for (const auto& e : reply.event_list()) codes.push_back(e.event_type());
    return codes;
  }
};

// Checks the controller limits without a service. MDTS and the LBA size are powers of two: an mdts
// of 2 is reported as 4 pages and an lba of 10 as 1024 bytes, while 9 and 12 stand for 512 and
// 4096. An mdts of 0 sets no limit and passes. The queue length turns at 256: 255 is refused, and
// with 256 the check gets as far as the LBA size.
TEST(CtrlCaps, FirstFailingRuleWins) {
  struct Case {
    uint32_t mdts, lba, mpsmin, entries;
    std::string message;
  } cases[] = {
      {3, 7, 5, 1, ""},  // limits unknown: everything passes
      {0, 12, 0, 1024, ""},
      {2, 12, 0, 1024, "MDTS is too small: 4 pages"},
      {5, 12, 1, 1024, "MPSMIN is not supported: 1"},
      {0, 9, 0, 255, "queue len is too small: 255"},
      {0, 10, 0, 256, "LBA size is not supported: 1024"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    NVMeCtrlCaps caps{};
    caps.words[1] = c.mdts;
    caps.words[2] = c.lba;
    caps.words[3] = c.mpsmin;
    // Case 0 puts the marker for unknown limits in the word of the queue entries, so the 1 in its
    // table row is never used. The other words of that row would not do as real limits, which
    // shows that the marker alone switches the checks off.
    caps.words[4] = i == 0 ? kNvmeCapsAbsent : c.entries;
    // Starts with text so that a passing case proves the check clears it. The replacement takes
    // any text left here as a refusal of the new device, so a stale one would turn a good
    // controller away.
    std::string message = "stale";
    check_nvme_ctrl_caps(caps, message);
    EXPECT_EQ(message, c.message) << i;
  }
  EXPECT_FALSE(block_device_mounted("/nonexistent/disk"));
}

TEST_F(CallsTest, GuardedCallsWaitForInitialisationButDiscoveryDoesNot) {
  // Built directly and not through started(), as Initialize must not have run here. The harness
  // has two controllers by default, which is the count the discovery call has to report below.
  ServiceHarness h;
  zvapi::PhysicalDriveListReply list;
  grpc::Status s = h.stub->PhysicalDriveList(client_context().get(), {}, &list);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(s.error_message(), "Service not activated");
  zvapi::NVMeDriveListReply nvme;
  ASSERT_TRUE(h.stub->NVMeDriveList(client_context().get(), {}, &nvme).ok());
  EXPECT_EQ(nvme.nvme_drives_size(), 2);
  zvapi::EventJsonReply json;
  s = h.stub->EventJson(client_context().get(), {}, &json);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAVAILABLE);
}

// Follows a mixed request entry by entry, then asks for the same identities again, and last
// compares the listing, the discovery and the events with what was really created.
TEST_F(CallsTest, PhysicalDriveCreateChecksEachEntry) {
  auto h = started(3);
  const std::string a = h->nvme_nqn(0);
  const std::string b = h->nvme_nqn(1);
  auto reply = create_pds(*h, {a + " \t\r\n", a, "nqn.nothing", b, h->nvme_nqn(2)}, {-1, 5, 3, 40});
  // One result for each entry, in request order. The first takes id 0 after its trailing blanks
  // are cut; the second names the same device and is refused while the first is still in progress;
  // the third resolves to nothing; the fourth asks for id 40, beyond the limit of 32 drives; the
  // fifth has no id and gets 1. Ids 5 and 3, asked for by refused entries, stay free.
  ASSERT_EQ(reply.pds_size(), 5);
  EXPECT_EQ(reply.pds(0).code(), 0) << reply.pds(0).error_message();
  EXPECT_EQ(reply.pds(0).reqname(), a);
  EXPECT_EQ(reply.pds(0).pd_id(), 0);
  EXPECT_NE(reply.pds(0).pd_uuid(), 0u);
  EXPECT_EQ(reply.pds(1).code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(reply.pds(1).error_message(),
            "Device " + a + " is being created (duplicated operation).");
  EXPECT_EQ(reply.pds(2).code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(reply.pds(2).error_message(), "Invalid GUID nqn.nothing");
  EXPECT_EQ(reply.pds(2).guid(), "");
  EXPECT_EQ(reply.pds(3).code(), grpc::StatusCode::INVALID_ARGUMENT);  // id 40
  // -1 and not 0, since 0 is a real drive id and is also what an unset field reads as.
  EXPECT_EQ(reply.pds(3).pd_id(), -1);
  EXPECT_EQ(reply.pds(4).code(), 0);  // no pd_ids entry: lowest free id
  EXPECT_EQ(reply.pds(4).pd_id(), 1);

  // A controller under management has no disk of the system any more, yet is refused as the
  // drive it is, as a drive whose identity still resolves (here a fake one) is; a taken id is
  // refused.
  reply = create_pds(*h, {a, "zolva.fake:f", "zolva.fake:f2"}, {-1, -1, 0});
  // The order of the checks shows here: a known device is refused as already created, whereas a
  // new device with a taken id is refused for the id. The fake drive between them gets id 2, the
  // lowest one free.
  EXPECT_EQ(reply.pds(0).code(), grpc::StatusCode::ALREADY_EXISTS);
  EXPECT_EQ(reply.pds(0).error_message(), "Device " + a + " has already been created");
  EXPECT_EQ(reply.pds(0).guid(), a);
  EXPECT_EQ(reply.pds(1).code(), 0) << reply.pds(1).error_message();
  EXPECT_EQ(reply.pds(2).code(), grpc::StatusCode::ALREADY_EXISTS);
  EXPECT_EQ(reply.pds(2).error_message(), "PD0 already exists");
  reply = create_pds(*h, {"zolva.fake:f"});
  EXPECT_EQ(reply.pds(0).code(), grpc::StatusCode::ALREADY_EXISTS);
  EXPECT_EQ(reply.pds(0).error_message(), "Device zolva.fake:f has already been created");

  // Listing, ids in guid order, and the discovery calls no longer offer the drives.
  zvapi::PhysicalDriveListRequest all;
  all.set_all(true);
  zvapi::PhysicalDriveListReply list;
  ASSERT_TRUE(h->stub->PhysicalDriveList(client_context().get(), all, &list).ok());
  // The drives are the first controller as PD0, the third as PD1 and the fake one as PD2. The
  // controller refused for its id is not among them.
  ASSERT_EQ(list.physical_drives_size(), 3);
  for (const auto& pd : list.physical_drives()) {
    EXPECT_EQ(pd.state(), zvapi::PDS_UNCONFIGURED_GOOD);
    EXPECT_EQ(pd.dg_state(), zvapi::DGS_UNKNOWN);
    // A drive outside any group has no sync position; the field then holds the highest 64-bit
    // value, not 0, which would read as a position at the start of the drive.
    EXPECT_EQ(pd.sync_end_pos(), ~0ull);
    EXPECT_GT(pd.sector_num(), 0u);
  }
  zvapi::PhysicalDriveListRequest in_dg;
  in_dg.set_dg_id(0);
  grpc::Status s = h->stub->PhysicalDriveList(client_context().get(), in_dg, &list);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(s.error_message(), "DG0 not found");
  zvapi::NVMeDriveListPathReply paths;
  ASSERT_TRUE(h->stub->NVMeDriveListPath(client_context().get(), {}, &paths).ok());
  // Three controllers less the two under management leaves the one refused for id 40: its refusal
  // must leave it with the system. The fake drive has no part in this count.
  EXPECT_EQ(paths.nvme_paths_size(), 1);
  const zvapi::PhysicalDriveInfo info = describe_pd(*h, 1);
  EXPECT_EQ(info.guid(), h->nvme_nqn(2));
  EXPECT_EQ(info.attrs().at("hotspare"), "");
  EXPECT_EQ(info.attrs().at("locating"), "false");
  zvapi::PhysicalDriveDescribeRequest missing;
  missing.set_pd_id(9);
  zvapi::PhysicalDriveDescribeReply d;
  s = h->stub->PhysicalDriveDescribe(client_context().get(), missing, &d);
  EXPECT_EQ(s.error_message(), "PD9 not found");

  const auto codes = event_codes(*h);
  // Three drives were created over three requests; the refused entries must add no event of this
  // code.
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 10007u), 3);
}

// Fake drives fill the table, so the limit is reached without 33 controllers. The one simulated
// controller is not used.
TEST_F(CallsTest, ThirtyThirdDriveIsRefused) {
  auto h = started(1);
  std::vector<std::string> fakes;
  for (int i = 0; i < 33; ++i) fakes.push_back("zolva.fake:" + std::to_string(i));
  auto reply = create_pds(*h, fakes);
  ASSERT_EQ(reply.pds_size(), 33);
  for (int i = 0; i < 32; ++i)
    EXPECT_EQ(reply.pds(i).code(), 0) << i << reply.pds(i).error_message();
  // The limit is applied entry by entry: the first 32 drives of the request stay created and the
  // last alone is refused.
  EXPECT_EQ(reply.pds(32).code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(reply.pds(32).error_message(), "Exceed max PD number: 32");

  // Deletes report per id; a repeated id is gone the second time.
  zvapi::PhysicalDriveDeleteRequest del;
  del.add_pd_ids(3);
  del.add_pd_ids(3);
  del.add_pd_ids(77);
  del.set_replace(true);  // not honoured from the wire
  zvapi::PhysicalDriveDeleteReply failed;
  ASSERT_TRUE(h->stub->PhysicalDriveDelete(client_context(60).get(), del, &failed).ok());
  // The reply lists failures and nothing for a success. The first 3 is deleted without a word, so
  // entry 0 of the list belongs to the second 3 and entry 1 to 77. One drive of 32 is gone, which
  // makes the 31 ids below.
  ASSERT_EQ(failed.failed_pds_size(), 2);
  EXPECT_EQ(failed.failed_pds(0).error_message(), "PD3 not in zolva config");
  EXPECT_EQ(failed.failed_pds(1).error_message(), "PD77 not in zolva config");
  zvapi::PhysicalDriveListIDReply ids;
  ASSERT_TRUE(h->stub->PhysicalDriveListID(client_context().get(), {}, &ids).ok());
  EXPECT_EQ(ids.pd_ids_size(), 31);
}

// A drive whose controller cannot be given back to the system's NVMe driver is not reported
// deleted: it stays listed under management, and a second deletion gives it back.
TEST_F(CallsTest, ADriveThatCannotBeGivenBackStaysListed) {
  auto h = started(1);
  auto created = create_pds(*h, {h->nvme_nqn(0)});
  ASSERT_EQ(created.pds(0).code(), 0) << created.pds(0).error_message();
  simhost::Fault f;
  f.point = "DiInstallDevice";
  f.error = 31;  // ERROR_GEN_FAILURE
  // Added after the creation, so that it meets the deletion. Nothing takes it back before the
  // second deletion, which has to succeed: the fault must be used up by the first attempt.
  simhost::add_fault(simhost::Machine::current()->state(), f);
  auto listed_ids = [&] {
    zvapi::PhysicalDriveListIDReply ids;
    EXPECT_TRUE(h->stub->PhysicalDriveListID(client_context().get(), {}, &ids).ok());
    return std::vector<uint32_t>(ids.pd_ids().begin(), ids.pd_ids().end());
  };
  zvapi::PhysicalDriveDeleteRequest del;
  del.add_pd_ids(0);
  zvapi::PhysicalDriveDeleteReply reply;
  ASSERT_TRUE(h->stub->PhysicalDriveDelete(client_context(60).get(), del, &reply).ok());
  ASSERT_EQ(reply.failed_pds_size(), 1);
  EXPECT_EQ(reply.failed_pds(0).id(), 0u);
  EXPECT_EQ(reply.failed_pds(0).code(), static_cast<uint32_t>(grpc::StatusCode::INTERNAL));
  const std::string text = reply.failed_pds(0).error_message();
  // rfind with position 0 is a test for a prefix. The text is compared in two pieces around the
  // driver's negative error number, which the test leaves open.
  EXPECT_EQ(text.rfind("PD0 could not be given back to the system's NVMe driver (-", 0), 0u)
      << text;
  EXPECT_NE(text.find("); it stays under management: delete it again"), std::string::npos) << text;
  EXPECT_EQ(listed_ids(), std::vector<uint32_t>{0});

  reply.Clear();
  ASSERT_TRUE(h->stub->PhysicalDriveDelete(client_context(60).get(), del, &reply).ok());
  // The streamed text is evaluated only when the comparison fails, because gtest puts it in the
  // failing branch. Reading element 0 of an empty list therefore does not happen when the test
  // passes.
  EXPECT_EQ(reply.failed_pds_size(), 0) << reply.failed_pds(0).error_message();
  EXPECT_TRUE(listed_ids().empty());
}

// Takes a group from refused creations over edits and virtual drives to its deletion. The steps
// build on each other: the group must hold two virtual drives when its deletion is refused, and
// must be empty when it is accepted. The fourth drive stays outside the group as the free partner
// of a refused mirror.
TEST_F(CallsTest, DriveGroupLifeWithVirtualDrives) {
  auto h = started(4);
  auto created = create_pds(*h, {h->nvme_nqn(0), h->nvme_nqn(1), h->nvme_nqn(2), h->nvme_nqn(3)});
  for (const auto& r : created.pds()) ASSERT_EQ(r.code(), 0) << r.error_message();

  struct Refusal {
    zvapi::DriveGroupMode mode;
    std::vector<uint32_t> pds;
    grpc::StatusCode code;
    std::string text;
  } refusals[] = {
      {zvapi::DGM_RAID5, {0, 1, 1}, grpc::StatusCode::INVALID_ARGUMENT, "PD1 named more than once"},
      {zvapi::DGM_RAID5, {0, 9, 1}, grpc::StatusCode::NOT_FOUND, "Failed to get PD9 guid"},
      {zvapi::DGM_RAID5,
       {0, 1},
       grpc::StatusCode::FAILED_PRECONDITION,
       "Invalid number of PDs for RAID5: 2"},
      {zvapi::DGM_RAID10,
       {0, 1, 2},
       grpc::StatusCode::FAILED_PRECONDITION,
       "Invalid number of PDs for RAID10: 3"},
      {zvapi::DGM_UNKNOWN,
       {0},
       grpc::StatusCode::FAILED_PRECONDITION,
       "Invalid number of PDs for UNKNOWN: 1"},
  };
  for (const auto& r : refusals) {
    zvapi::DriveGroupCreateReply reply;
    grpc::Status s = create_dg(*h, r.mode, r.pds, &reply);
    EXPECT_EQ(s.error_code(), r.code) << r.text;
    EXPECT_EQ(s.error_message(), r.text);
    // A failed call leaves the reply at its defaults, so 0 here means untouched. It is also the id
    // the first group really gets, which is why the status is checked first.
    EXPECT_EQ(reply.dg_id(), 0);
  }

  // Created ahead of the group so that the binding lines fall within its watch; the alignment of
  // the first virtual drive is looked up in the same log later.
  LogWatch log;
  zvapi::DriveGroupCreateReply dg;
  grpc::Status s = create_dg(*h, zvapi::DGM_RAID5, {0, 1, 2}, &dg);
  ASSERT_TRUE(s.ok()) << s.error_message();
  // Still id 0, with the same drives that the refused requests named: a refusal uses up no group
  // id and binds no drive.
  EXPECT_EQ(dg.dg_id(), 0);
  EXPECT_NE(dg.dg_uuid(), 0u);
  EXPECT_TRUE(log.contains("Binding PD2 -> DG0"));

  // A member of a group is no longer unconfigured good.
  zvapi::DriveGroupCreateReply again;
  // PD3 is free and two drives are the right number for a mirror, so the refusal can come from PD2
  // alone, which is online in DG0.
  s = create_dg(*h, zvapi::DGM_RAID1, {2, 3}, &again);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_NE(s.error_message().find("not in valid state: online"), std::string::npos)
      << s.error_message();

  zvapi::DriveGroupDescribeRequest dreq;
  dreq.set_dg_id(0);
  zvapi::DriveGroupDescribeReply desc;
  ASSERT_TRUE(h->stub->DriveGroupDescribe(client_context().get(), dreq, &desc).ok());
  EXPECT_EQ(desc.drive_group().mode(), zvapi::DGM_RAID5);
  EXPECT_EQ(desc.drive_group().pd_ids_size(), 3);
  EXPECT_EQ(desc.drive_group().attrs().at("rebuild_speed"), "high");
  const uint64_t free_blocks = desc.drive_group().free_block_num();
  // The virtual drives below take 4 and 2 blocks of 4096 bytes. An ASSERT, as without that room
  // their creations would fail for a reason that has nothing to do with alignment.
  ASSERT_GT(free_blocks, 8u);

  // Group edits.
  EXPECT_EQ(edit_dg(*h, 0, "rebuild_speed", "HIGH").error_message(),
            "DriveGroupEdit: rebuild_speed is already high");
  // The value is compared without regard to case: HIGH was refused above as the speed already set,
  // and Low is accepted as a change.
  EXPECT_TRUE(edit_dg(*h, 0, "rebuild_speed", "Low").ok());
  EXPECT_EQ(edit_dg(*h, 0, "marker", "bogus").error_message(), "Invalid value: bogus");
  EXPECT_EQ(edit_dg(*h, 0, "rescue_mode", "on").error_message(), "DG0 is not in failed state");
  EXPECT_EQ(edit_dg(*h, 0, "Locating", "start").error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(edit_dg(*h, 7, "locating", "start").error_message(), "DG7 not found");

  // Virtual drives: 12 KiB on a 3-member RAID5 is aligned to 16 KiB; they lie one behind the
  // other; a size beyond the free space (also one that would wrap when rounded) is refused.
  auto create_vd = [&](uint64_t size, zvapi::VirtualDriveCreateReply* reply) {
    zvapi::VirtualDriveCreateRequest req;
    req.set_dg_id(0);
    req.set_size(size);
    return h->stub->VirtualDriveCreate(client_context(60).get(), req, reply);
  };
  zvapi::VirtualDriveCreateReply vd0, vd1, none;
  // Three RAID5 members hold two parts of data and one of parity, so sizes go in steps of 8192
  // bytes. 12288 is one and a half steps and becomes 16384; the 8192 of the next drive is one
  // whole step and stays as it is.
  ASSERT_TRUE(create_vd(12288, &vd0).ok());
  EXPECT_TRUE(log.contains("Align VD size from 12288 bytes to 16384 bytes"));
  ASSERT_TRUE(create_vd(8192, &vd1).ok());
  EXPECT_EQ(vd1.vd_id(), 1);
  EXPECT_EQ(create_vd(0, &none).error_message(), "DG0: No enough size, free = 0");
  // This is 2^64 - 101. Rounded up to the next multiple of 8192 it would be 2^64, which wraps to 0
  // and would seem to fit. The refusal has to come before the rounding, and the text must name the
  // size as it was asked for.
  s = create_vd(~0ull - 100, &none);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_NE(s.error_message().find("need = 18446744073709551515"), std::string::npos);

  zvapi::VirtualDriveListRequest lreq;
  zvapi::VirtualDriveListReply vds;
  ASSERT_TRUE(h->stub->VirtualDriveList(client_context().get(), lreq, &vds).ok());
  ASSERT_EQ(vds.virtual_drives_size(), 2);
  // Counted in blocks of 4096 bytes: 16384 bytes are 4 blocks and 8192 bytes are 2, so the list
  // shows the aligned size and not the requested one.
  EXPECT_EQ(vds.virtual_drives(0).block_num(), 4u);
  EXPECT_EQ(vds.virtual_drives(1).block_num(), 2u);
  zvapi::VirtualDriveDescribeRequest vdesc;
  vdesc.set_dg_id(0);
  vdesc.set_vd_id(5);
  zvapi::VirtualDriveDescribeReply vinfo;
  EXPECT_EQ(h->stub->VirtualDriveDescribe(client_context().get(), vdesc, &vinfo).error_message(),
            "DG0/VD5 not found");

  // A group with virtual drives cannot go; deletes of virtual drives go from the last one.
  zvapi::DriveGroupDeleteRequest gdel;
  gdel.add_dg_ids(0);
  gdel.add_dg_ids(3);
  zvapi::DriveGroupDeleteReply gfailed;
  ASSERT_TRUE(h->stub->DriveGroupDelete(client_context(60).get(), gdel, &gfailed).ok());
  // The call itself is OK and both groups are answered separately, so a group that is refused does
  // not keep the later ones from being tried.
  ASSERT_EQ(gfailed.failed_dgs_size(), 2);
  EXPECT_EQ(gfailed.failed_dgs(0).error_message(), "DG0 still has 2VD(s)");
  EXPECT_EQ(gfailed.failed_dgs(1).error_message(), "DG3 not found");

  zvapi::VirtualDriveDeleteRequest vdel;
  vdel.set_dg_id(0);
  vdel.add_vd_ids(0);
  vdel.add_vd_ids(1);
  // Force does not lift the rule that the last virtual drive goes first. VD0 is refused while VD1
  // lies behind it, then VD1 is deleted in the same request, which is why one failure comes back
  // and not two.
  vdel.set_force(true);
  zvapi::VirtualDriveDeleteReply vfailed;
  ASSERT_TRUE(h->stub->VirtualDriveDelete(client_context(60).get(), vdel, &vfailed).ok());
  ASSERT_EQ(vfailed.failed_vds_size(), 1);
  EXPECT_EQ(vfailed.failed_vds(0).error_message(), "Need to delete from last VD1");
  // The request is used again with its group and force flag. VD0 is now the last virtual drive and
  // can go.
  vdel.clear_vd_ids();
  vdel.add_vd_ids(0);
  ASSERT_TRUE(h->stub->VirtualDriveDelete(client_context(60).get(), vdel, &vfailed).ok());
  EXPECT_EQ(vfailed.failed_vds_size(), 0);

  // A member cannot be deleted; the group can now, and its drives are free again.
  zvapi::PhysicalDriveDeleteRequest pdel;
  pdel.add_pd_ids(1);
  zvapi::PhysicalDriveDeleteReply pfailed;
  ASSERT_TRUE(h->stub->PhysicalDriveDelete(client_context(60).get(), pdel, &pfailed).ok());
  ASSERT_EQ(pfailed.failed_pds_size(), 1);
  EXPECT_EQ(pfailed.failed_pds(0).error_message(), "PD1 is still used by DG0");
  gdel.clear_dg_ids();
  gdel.add_dg_ids(0);
  // A group id named twice is deleted once and not reported as a failure, unlike a repeated drive
  // id, whose second mention is answered as an error.
  gdel.add_dg_ids(0);
  ASSERT_TRUE(h->stub->DriveGroupDelete(client_context(60).get(), gdel, &gfailed).ok());
  EXPECT_EQ(gfailed.failed_dgs_size(), 0);
  // Deleting the group releases its members but keeps them as drives: PD1 can still be described
  // and is ready for another group.
  EXPECT_EQ(describe_pd(*h, 1).state(), zvapi::PDS_UNCONFIGURED_GOOD);

  const auto codes = event_codes(*h);
  for (uint64_t code : {20009u, 30002u, 30003u, 20010u}) {
    // The group was created and deleted once, its virtual drives twice. Exact counts make sure
    // that the many refused calls above left no event of these codes.
    EXPECT_EQ(std::count(codes.begin(), codes.end(), code),
              code == 30002u || code == 30003u ? 2 : 1)
        << code;
  }
}

// Edits a hot spare and a member, then replaces the member. Three of the four controllers become
// drives; the fourth must stay with the system, since a device already under management is refused
// as a replacement.
TEST_F(CallsTest, PhysicalDriveEditAndReplace) {
  auto h = started(4);
  auto created = create_pds(*h, {h->nvme_nqn(0), h->nvme_nqn(1), h->nvme_nqn(2)});
  for (const auto& r : created.pds()) ASSERT_EQ(r.code(), 0) << r.error_message();
  zvapi::DriveGroupCreateReply dg;
  ASSERT_TRUE(create_dg(*h, zvapi::DGM_RAID1, {0, 1}, &dg).ok());

  // Hot spares: only existing groups count; text that is not wholly a number is skipped.
  LogWatch log;
  // Commas and blanks both separate the ids. Of the three words 0 names an existing group, 3 names
  // none and x1 is no number; the last two are logged and skipped, and the call still succeeds
  // with group 0.
  ASSERT_TRUE(edit_pd(*h, 2, "hotspare", "0, 3 x1").ok());
  EXPECT_TRUE(log.contains("Invalid DG ID for hotspare: 3"));
  EXPECT_TRUE(log.contains("Invalid DG ID for hotspare: x1"));
  EXPECT_EQ(describe_pd(*h, 2).attrs().at("hotspare"), "0");
  EXPECT_EQ(describe_pd(*h, 2).state(), zvapi::PDS_HOTSPARE);
  ASSERT_TRUE(edit_pd(*h, 2, "hotspare", "global").ok());
  EXPECT_EQ(describe_pd(*h, 2).attrs().at("hotspare"), "global");
  ASSERT_TRUE(edit_pd(*h, 2, "hotspare", "none").ok());
  EXPECT_EQ(describe_pd(*h, 2).state(), zvapi::PDS_UNCONFIGURED_GOOD);

  // The rows for PD0 need it to be an online member, as it is in the mirror made above. The value
  // of locating is matched exactly, so Start is refused where start is accepted below.
  struct Refusal {
    int32_t pd;
    std::string attr, val;
    grpc::StatusCode code;
    std::string text;
  } refusals[] = {
      {0, "hotspare", "global", grpc::StatusCode::FAILED_PRECONDITION,
       "PD0 not in valid state: online"},
      {0, "marker", "sideways", grpc::StatusCode::INVALID_ARGUMENT, "Unknown marker"},
      {0, "marker", "good", grpc::StatusCode::FAILED_PRECONDITION,
       "PD0 not in valid state: online"},
      {0, "locating", "Start", grpc::StatusCode::INVALID_ARGUMENT, "Unknown value: Start"},
      {0, "colour", "red", grpc::StatusCode::INVALID_ARGUMENT, "Unknown attribute: colour"},
      {8, "marker", "online", grpc::StatusCode::NOT_FOUND, "PD8 not found"},
  };
  for (const auto& r : refusals) {
    grpc::Status s = edit_pd(*h, r.pd, r.attr, r.val);
    EXPECT_EQ(s.error_code(), r.code) << r.attr << " " << r.val;
    EXPECT_EQ(s.error_message(), r.text);
  }
  ASSERT_TRUE(edit_pd(*h, 0, "locating", "start").ok());
  zvapi::PhysicalDriveListRequest all;
  all.set_all(true);
  zvapi::PhysicalDriveListReply list;
  ASSERT_TRUE(h->stub->PhysicalDriveList(client_context().get(), all, &list).ok());
  bool locating = false;
  // && binds tighter than |=, so the flag is raised by PD0 alone, wherever it stands in the list.
  for (const auto& pd : list.physical_drives()) locating |= pd.pd_id() == 0 && pd.is_locating();
  EXPECT_TRUE(locating);
  ASSERT_TRUE(edit_pd(*h, 0, "locating", "stop").ok());

  // Replacement needs a failed, offline or missing member.
  zvapi::PhysicalDriveReplaceRequest rep;
  rep.set_old_pd(1);
  rep.set_new_dev_id(h->nvme_nqn(3));
  zvapi::PhysicalDriveReplaceReply rr;
  grpc::Status s = h->stub->PhysicalDriveReplace(client_context(60).get(), rep, &rr);
  // The state is checked after the new device has been identified and its size compared, so this
  // answer also shows that the fourth controller passed those steps. The refusal comes before the
  // reservation and leaves neither drive marked, so the same request can be sent again once PD1 is
  // offline.
  EXPECT_EQ(s.error_message(), "PD1 not in FAILED|OFFLINE|MISSING state");
  rep.set_old_pd(2);
  s = h->stub->PhysicalDriveReplace(client_context(60).get(), rep, &rr);
  // PD2 is in no group. That is answered before its state is looked at, although unconfigured good
  // would not have been accepted either.
  EXPECT_EQ(s.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(s.error_message().rfind("Cannot replace PD which is not in DG", 0), 0u);

  // Marker values are taken in any case, as this and the lower-case repeat show. The mirror stays
  // up on PD0, which the replacement needs: it refuses a member whose group is not active.
  ASSERT_TRUE(edit_pd(*h, 1, "marker", "OFFLINE").ok());
  EXPECT_EQ(describe_pd(*h, 1).state(), zvapi::PDS_OFFLINE);
  EXPECT_EQ(edit_pd(*h, 1, "marker", "offline").error_message(), "PD1 not in valid state: offline");

  // Read before the replacement, because the number describes another device afterwards. The
  // reservation copies the old drive's uuid into the new entry, so PD1 keeps its id and uuid while
  // its guid changes.
  const uint64_t old_uuid = describe_pd(*h, 1).uuid();
  rep.set_old_pd(1);
  s = h->stub->PhysicalDriveReplace(client_context(60).get(), rep, &rr);
  ASSERT_TRUE(s.ok()) << s.error_message();
  const zvapi::PhysicalDriveInfo replaced = describe_pd(*h, 1);
  EXPECT_EQ(replaced.guid(), h->nvme_nqn(3));
  EXPECT_EQ(replaced.uuid(), old_uuid);
  EXPECT_EQ(replaced.dg_id(), 0);
  // Both states are accepted: the rebuild runs by itself and may have ended by the time the drive
  // is described.
  EXPECT_TRUE(replaced.state() == zvapi::PDS_REBUILD || replaced.state() == zvapi::PDS_ONLINE)
      << replaced.state();
  const auto codes = event_codes(*h);
  auto deleted = std::find(codes.begin(), codes.end(), 10008u);
  ASSERT_NE(deleted, codes.end());
  // The search begins at the deletion. The log already holds this code from the three drives
  // created at the start, so a search from the beginning would succeed without the replacement
  // having entered anything.
  EXPECT_NE(std::find(deleted, codes.end(), 10007u), codes.end());
}

// A replacement is one change: the old drive's deletion, the new drive's entry, its place in
// the group and the kick's evaluation are saved together, once.
TEST_F(CallsTest, AReplacementStoresTheConfigurationOnce) {
  // Set before the service starts. A periodic pass of the worker could save the configuration
  // between the two readings of the epoch and spoil the count.
  service_knobs().worker_period = std::chrono::hours(1);  // the worker makes its first pass only
  auto h = started(4);
  auto created = create_pds(*h, {h->nvme_nqn(0), h->nvme_nqn(1), h->nvme_nqn(2)});
  for (const auto& r : created.pds()) ASSERT_EQ(r.code(), 0) << r.error_message();
  zvapi::DriveGroupCreateReply dg;
  ASSERT_TRUE(create_dg(*h, zvapi::DGM_RAID1, {0, 1}, &dg).ok());
  ASSERT_TRUE(edit_pd(*h, 1, "marker", "OFFLINE").ok());
  // Each save raises the file's epoch by one.
  auto stored_epoch = [&h] {
    // Reads the stored file itself and not the service's view of it, through the path the
    // simulated machine's file has on the host. The stream is opened anew for each reading, so it
    // sees the latest save.
    std::ifstream in(h->native(get_zolva_conf_path()), std::ios::binary);
    zvapi::ZolvaConfig conf;
    EXPECT_TRUE(conf.ParseFromIstream(&in));
    return conf.config_epoch();
  };
  const uint64_t before = stored_epoch();
  zvapi::PhysicalDriveReplaceRequest rep;
  rep.set_old_pd(1);
  rep.set_new_dev_id(h->nvme_nqn(3));
  zvapi::PhysicalDriveReplaceReply rr;
  const grpc::Status s = h->stub->PhysicalDriveReplace(client_context(60).get(), rep, &rr);
  ASSERT_TRUE(s.ok()) << s.error_message();
  EXPECT_EQ(describe_pd(*h, 1).guid(), h->nvme_nqn(3));
  // The deletion and the entry are both told to leave their change open, and the evaluation after
  // the kick closes it. If the epoch was 7 before, it must be 8 now; a save for each step would
  // give 9 or more.
  EXPECT_EQ(stored_epoch(), before + 1);
}

// A key for a drive in service that is not self-encrypting is stored, and the call says that
// it has nothing to unlock; a self-encrypting drive given its key and a drive the service does
// not know give no such word; a wrong key for a self-encrypting drive is stored and named.
TEST_F(CallsTest, KeyForADriveThatIsNotSelfEncryptingIsStoredWithAWarning) {
  ServiceHarnessOptions o;
  // Two controllers of 256 MiB that differ in one point: the second has a password set and so acts
  // as a self-encrypting drive. The password is the key that the cases below send.
  o.host_json = {{"nvme",
                  {{{"name", "nvme0"}, {"size", 256ull << 20}},
                   {{"name", "nvme1"}, {"size", 256ull << 20}, {"opal", {{"password", "key"}}}}}}};
  auto h = std::make_unique<ServiceHarness>(o);
  ASSERT_EQ(h->service->Initialize(), 0);
  const std::string plain = h->nvme_nqn(0), sed = h->nvme_nqn(1);
  const auto created = create_pds(*h, {plain, sed}, {-1, -1});
  ASSERT_EQ(created.pds_size(), 2);
  const int32_t plain_id = created.pds(0).pd_id();
  auto sed_edit = [&](const std::vector<std::string>& guids, const std::string& key) {
    zvapi::ConfigEditRequest req;
    req.set_type(zvapi::CT_SED);
    for (const std::string& guid : guids) {
      (*(*req.mutable_sed_conf()->mutable_key_map())[guid].mutable_range_key())[0] = key;
    }
    zvapi::ConfigEditReply reply;
    // Kept in a variable, unlike in the other helpers, because the warning travels in the trailing
    // metadata, which can be read once the call has finished.
    auto context = client_context();
    const grpc::Status s = h->stub->ConfigEdit(context.get(), req, &reply);
    EXPECT_TRUE(s.ok()) << s.error_message();
    std::string warning;
    for (const auto& [key, value] : context->GetServerTrailingMetadata()) {
      // The value is not ended by a zero byte, so it is copied with its size. Appending keeps the
      // text of every warning entry, so an unexpected second one would show in the comparison.
      if (key == "zolva-warning") warning.append(value.data(), value.size());
    }
    return warning;
  };
  const std::string not_sed = plain + " (PD" + std::to_string(plain_id) +
                              ") is not a self-encrypting drive: its key is stored but "
                              "has nothing to unlock";
  const std::string wrong_key =
      sed + " (PD" + std::to_string(created.pds(1).pd_id()) +
      "): its key is stored but does not unlock the drive: UnlockGlobalRange failed: error "
      "1380 (the drive refused the key)";
  struct Case {
    const char* name;
    std::vector<std::string> guids;
    std::string key;
    std::string warning;
  };
  // The cases run on one service and their keys stay stored from one to the next. The wrong key
  // comes last, as it replaces the right one of the same drive.
  const Case cases[] = {
      {"not self-encrypting", {plain}, "key", "Warning: " + not_sed},
      {"self-encrypting", {sed}, "key", ""},
      {"not a drive in service", {"nqn.unknown"}, "key", ""},
      {"both drives", {sed, plain}, "key", "Warning: " + not_sed},
      {"a wrong key", {sed}, "wrong", "Warning: " + wrong_key},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sed_edit(c.guids, c.key), c.warning);
  }
  zvapi::ConfigDescribeRequest dreq;
  dreq.set_type(zvapi::CT_SED);
  zvapi::ConfigDescribeReply desc;
  ASSERT_TRUE(h->stub->ConfigDescribe(client_context().get(), dreq, &desc).ok());
  // Five edits but three guids: a later key for the same guid and range replaces the earlier one,
  // and the drive the service does not know is kept with the others.
  EXPECT_EQ(desc.sed_reply().guids_size(), 3);  // every key was stored
}

// Runs through the calls that need no group. No drive exists until the events are tested, so the
// keys are stored for guids the service does not know.
TEST_F(CallsTest, ConfigurationEventAndCheckCalls) {
  auto h = started(1);
  auto sed_edit = [&](const std::string& guid, uint32_t range, const std::string& key) {
    zvapi::ConfigEditRequest req;
    req.set_type(zvapi::CT_SED);
    (*(*req.mutable_sed_conf()->mutable_key_map())[guid].mutable_range_key())[range] = key;
    zvapi::ConfigEditReply reply;
    return h->stub->ConfigEdit(client_context().get(), req, &reply);
  };
  ASSERT_TRUE(sed_edit("nqn.test:guid-a", 0, "secret-a").ok());
  ASSERT_TRUE(sed_edit("nqn.test:guid-b", 1, "secret-b").ok());
  // An s followed by the two UTF-8 bytes of an accented e. The text is valid UTF-8, so it passes
  // through the message's string field and is refused by the service's own check for keys.
  grpc::Status s = sed_edit("nqn.test:guid-c", 0, "s\xc3\xa9");
  EXPECT_EQ(s.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(s.error_message().find("s\xc3\xa9"), std::string::npos);  // the key is never shown
  // Refused as the tool refuses them: no guid, a guid that is no NQN or WWID, an empty key,
  // an entry without a key.
  struct Refused {
    const char* guid;
    const char* key;
    const char* text;
  };
  for (const Refused& r : {
           Refused{"", "k", "Invalid SED config: empty drive guid"},
           Refused{"guid-d", "k",
                   "Invalid SED config: drive guid guid-d is no NQN or WWID (nqn., t10., naa.)"},
           Refused{"eui.0025", "k",
                   "Invalid SED config: drive guid eui.0025 is no NQN or WWID (nqn., t10., naa.)"},
           Refused{"nqn.test:guid-e", "",
                   "Invalid SED config: empty key of nqn.test:guid-e range 0"},
       }) {
    SCOPED_TRACE(r.guid);
    s = sed_edit(r.guid, 0, r.key);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(s.error_message(), r.text);
  }
  {
    // Built by hand because sed_edit writes a key into every entry it makes. Indexing the map is
    // enough to insert an entry with no ranges in it.
    zvapi::ConfigEditRequest req;
    req.set_type(zvapi::CT_SED);
    (*req.mutable_sed_conf()->mutable_key_map())["naa.5000"];  // an entry without a key
    zvapi::ConfigEditReply reply;
    s = h->stub->ConfigEdit(client_context().get(), req, &reply);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(s.error_message(), "Invalid SED config: no key for naa.5000");
  }

  zvapi::ConfigDescribeRequest dreq;
  dreq.set_type(zvapi::CT_SED);
  zvapi::ConfigDescribeReply desc;
  ASSERT_TRUE(h->stub->ConfigDescribe(client_context().get(), dreq, &desc).ok());
  // Two guids, so none of the refused edits left a trace in the map, and they come back in the
  // order of their text.
  ASSERT_EQ(desc.sed_reply().guids_size(), 2);
  EXPECT_EQ(desc.sed_reply().guids(0), "nqn.test:guid-a");

  zvapi::ConfigDeleteRequest del;
  del.set_type(zvapi::CT_SED);
  del.mutable_sed_req()->set_guid("nqn.test:guid-b");  // its key is for range 1 only
  zvapi::ConfigDeleteReply dr;
  s = h->stub->ConfigDelete(client_context().get(), del, &dr);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(s.error_message(), "nqn.test:guid-b not found in SED key map");
  // The same request with the flag set succeeds. The description after it has no key list at all,
  // although guid-a was never named: with this flag the deletion empties the map and does not stop
  // at the guid given.
  del.mutable_sed_req()->set_flags(1);
  ASSERT_TRUE(h->stub->ConfigDelete(client_context().get(), del, &dr).ok());
  desc.Clear();
  ASSERT_TRUE(h->stub->ConfigDescribe(client_context().get(), dreq, &desc).ok());
  EXPECT_FALSE(desc.has_sed_reply() || desc.has_led_conf());
  // No named type has this number. Proto3 enums are open, so the value reaches the service as it
  // is and has to be refused there.
  dreq.set_type(static_cast<zvapi::ConfigType>(2));
  EXPECT_EQ(h->stub->ConfigDescribe(client_context().get(), dreq, &desc).error_message(),
            "Unknown config type: 2");

  zvapi::ConfigEditRequest led;
  led.set_type(zvapi::CT_LED);
  led.mutable_led_conf()->add_led_bdf(0x030000);
  zvapi::ConfigEditReply er;
  EXPECT_EQ(h->stub->ConfigEdit(client_context().get(), led, &er).error_code(),
            grpc::StatusCode::INVALID_ARGUMENT);

  // Consistency checks.
  zvapi::CCSetExcludedDGsRequest ex;
  // Unsorted and with a repeat on purpose: 2, 2, 0 must come back as 0, 2. No group exists at this
  // point, so exclusions are accepted for ids that have no group yet.
  ex.add_dg_ids(2);
  ex.add_dg_ids(2);
  ex.add_dg_ids(0);
  zvapi::Void v;
  ASSERT_TRUE(h->stub->CCSetExcludedDGs(client_context().get(), ex, &v).ok());
  zvapi::CCDescribeReply cc;
  ASSERT_TRUE(h->stub->CCDescribe(client_context().get(), {}, &cc).ok());
  ASSERT_EQ(cc.excluded_dgs_size(), 2);
  EXPECT_EQ(cc.excluded_dgs(0), 0u);
  EXPECT_EQ(cc.excluded_dgs(1), 2u);
  // A task is described although none runs, as the refused stop that follows shows. Its presence
  // must not be taken as a sign of a running check.
  EXPECT_TRUE(cc.has_cur_task());
  EXPECT_EQ(h->stub->CCStopCurrentTask(client_context().get(), {}, &v).error_message(),
            "Failed to stop current CC: No running CC task.");
  zvapi::CCStartManualTaskRequest start;
  start.add_dg_ids(0);
  EXPECT_EQ(h->stub->CCStartManualTask(client_context().get(), start, &v).error_message(),
            "Failed to start manual CC: No suitable DGs for CC.");
  zvapi::CCSetScheduleModeRequest mode;
  mode.set_mode(static_cast<zvapi::CCScheduleMode>(99));
  EXPECT_EQ(h->stub->CCSetScheduleMode(client_context().get(), mode, &v).error_code(),
            grpc::StatusCode::INVALID_ARGUMENT);
  zvapi::CCSetPolicyRequest policy;
  policy.set_policy(zvapi::CCP_AUTO_FIX);
  ASSERT_TRUE(h->stub->CCSetPolicy(client_context().get(), policy, &v).ok());
  ASSERT_TRUE(h->stub->CCDescribe(client_context().get(), {}, &cc).ok());
  EXPECT_EQ(cc.cc_policy(), zvapi::CCP_AUTO_FIX);

  // Events: the catalogue, and a purge that keeps none.
  zvapi::EventJsonReply json;
  ASSERT_TRUE(h->stub->EventJson(client_context().get(), {}, &json).ok());
  // An ASSERT, because at() on a protobuf map ends the process when the key is not there, which
  // would take the remaining tests with it.
  ASSERT_TRUE(json.eventjson_map().count("qv.raid.dg.created"));
  EXPECT_EQ(json.eventjson_map().at("qv.raid.dg.created").code(), 20009u);
  // Puts at least one event in the log before the purge; without it the empty list at the end
  // would prove nothing.
  create_pds(*h, {h->nvme_nqn(0)});
  EXPECT_FALSE(event_codes(*h).empty());
  zvapi::EventDeleteRequest purge;
  purge.set_entries(0);
  ASSERT_TRUE(h->stub->EventDelete(client_context().get(), purge, &v).ok());
  EXPECT_TRUE(event_codes(*h).empty());
}

// The LED configuration's enable command sends LED requests alone: another (a chassis power
// cycle) is refused with the reason before anything is applied or sent, and a command that
// fails fails the call, the configuration before staying applied and stored.
TEST_F(CallsTest, LedEnableCommandIsCheckedAndItsFailureAnswered) {
  ServiceHarnessOptions o;
  o.nvme_count = 1;
  // Gives the simulated management controller a raw command it answers, network function 0x30 with
  // command 0x70, so that the first edit below can succeed.
  o.host_json = {{"bmc", {{"raw", {{{"netfn", "0x30"}, {"cmd", "0x70"}}}}}}};
  auto h = std::make_unique<ServiceHarness>(o);
  ASSERT_EQ(h->service->Initialize(), 0);
  auto edit = [&](const std::string& command) {
    zvapi::ConfigEditRequest req;
    req.set_type(zvapi::CT_LED);
    req.mutable_led_conf()->set_enabled_cmd(command);
    zvapi::ConfigEditReply reply;
    return h->stub->ConfigEdit(client_context().get(), req, &reply);
  };
  auto stored_command = [&] {
    zvapi::ConfigDescribeRequest req;
    req.set_type(zvapi::CT_LED);
    zvapi::ConfigDescribeReply reply;
    grpc::Status s = h->stub->ConfigDescribe(client_context().get(), req, &reply);
    // A failed description comes back as its error in brackets, so a comparison with a command
    // fails and shows the reason at once.
    return s.ok() ? reply.led_conf().enabled_cmd() : "(" + s.error_message() + ")";
  };
  ASSERT_TRUE(edit("ipmitool raw 0x30 0x70 0x0c 1").ok());
  EXPECT_EQ(stored_command(), "ipmitool raw 0x30 0x70 0x0c 1");
  auto sent = [&] {
    // The machine's journal is read again on each use and its management controller requests are
    // counted, which tells a command that was refused early from one that was really sent.
    return simhost::Journal(h->root() + "/journal.jsonl").read_calls("bmc.request", "").size();
  };
  EXPECT_EQ(sent(), 1u);

  grpc::Status s = edit("ipmitool raw 0x00 0x02 0x02");
  EXPECT_EQ(s.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(s.error_message(),
            "Invalid LED config: enabled_cmd: IPMI raw command \"ipmitool raw 0x00 0x02 0x02\" "
            "refused: network function 0x00 command 0x02 is no LED command (0x30 0x70, 0x06 "
            "0x59, 0x30 0xd5)");
  // Still the one request of the first edit: the refused command never reached the management
  // controller.
  EXPECT_EQ(sent(), 1u);

  // This command is on the list of LED commands and the leading ipmitool word is optional, so it
  // passes the check and fails when it is carried out. That is why the code is INTERNAL here and
  // INVALID_ARGUMENT above.
  s = edit("raw 0x30 0xd5 1");  // an LED request, too short for the BMC
  EXPECT_EQ(s.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(s.error_message(), "Failed to enable LED. Command: raw 0x30 0xd5 1");
  // The first command is still the stored one, so the failed edit replaced nothing.
  EXPECT_EQ(stored_command(), "ipmitool raw 0x30 0x70 0x0c 1");
}

}  // namespace
}  // namespace zolva
