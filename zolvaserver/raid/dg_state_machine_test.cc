/*
 * Checks evaluate_dg_state and rebuilds_without_source on plain inputs, with no drives or GPU
 * behind them. members turns a string of letters into member states, and input wraps them in a
 * group with id 2, the id that the expected events and log texts name. A table covers state, flags
 * and stale marks; the tests after it cover the working flags, events, sticky failure, logging and
 * rebuild sources. The evaluation keeps nothing between calls, so a sequence is played by feeding
 * the flags and state of one outcome into the next input.
 */
#include "zolvaserver/raid/dg_state_machine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zolvaapi.pb.h"
#include "zolvaserver/raid/dg_geometry.h"
#include "zolvaserver/raid/log_capture.h"

namespace zolva {
// A namespace of its own: the geometry tests beside it use the same letters.
namespace state_machine_test {
namespace {

using zvapi::DGF_INCONSISTENT;
using zvapi::DGF_INIT;
using zvapi::DGF_RESCUE;
using zvapi::DGF_RESYNC;
using zvapi::DGF_ZERO_INIT;

// Members by letter: O online, B rebuilding (stale, as a rebuilding drive is), b rebuilding
// not stale, M missing, S missing and stale, F failed and stale, U unconfigured good.
std::vector<DgMemberState> members(const std::string& letters) {
  // A letter's position becomes the member's index, which the expected index lists refer to and
  // which decides the RAID10 pairs.
  std::vector<DgMemberState> out;
  for (char c : letters) {
    switch (c) {
      case 'O':
        out.push_back({zvapi::PDS_ONLINE, false});
        break;
      // Being stale does not by itself fail a group that is neither in init nor in resync: "OB" on
      // RAID1 counts one stale member of two and evaluates to recovery.
      case 'B':
        out.push_back({zvapi::PDS_REBUILD, true});
        break;
      // Not stale, yet still no valid copy for rebuilds_without_source, which also asks for the
      // member to be online.
      case 'b':
        out.push_back({zvapi::PDS_REBUILD, false});
        break;
      case 'M':
        out.push_back({zvapi::PDS_MISSING, false});
        break;
      // Differs from M only in the stale mark, which can decide between offline and failed: RAID5
      // under resync goes offline with "OOM" and fails with "OOS".
      case 'S':
        out.push_back({zvapi::PDS_MISSING, true});
        break;
      // The walks only ask whether a member is online or rebuilding, so F evaluates just as S
      // does.
      case 'F':
        out.push_back({zvapi::PDS_FAILED, true});
        break;
      case 'U':
        out.push_back({zvapi::PDS_UNCONFIGURED_GOOD, false});
        break;
      // ADD_FAILURE does not stop the test. The bad letter adds no member, so the members after it
      // move down by one index.
      default:
        ADD_FAILURE() << "bad member letter " << c;
    }
  }
  return out;
}

DgStateInput input(int32_t mode, uint32_t flags, const std::string& letters,
                   int32_t old_state = 0) {
  DgStateInput in;
  in.dg_id = 2;
  in.mode = mode;
  in.flags = flags;
  // Has to agree with the mode, because walk_parity compares its counts with it: with 0, a RAID5
  // group would go offline at its first missing member.
  in.parity_count = dg_parity_count(mode);
  in.old_state = old_state;
  in.members = members(letters);
  return in;
}

// One row of the table: the input on the left, then the expected state, flags and stale marks. The
// old state is not a column, since it affects only the event.
struct Case {
  const char* name;
  int32_t mode;
  uint32_t flags;
  const char* members;
  int32_t state;
  // Compared as a whole word, so bits that the evaluation leaves alone must be repeated here.
  uint32_t flags_after;
  // Indices in ascending order, as the evaluation collects them; empty where the expected state is
  // offline or failed.
  std::vector<size_t> mark_stale;
};

constexpr int32_t R0 = zvapi::DGM_RAID0, R1 = zvapi::DGM_RAID1, R10 = zvapi::DGM_RAID10,
                  R5 = zvapi::DGM_RAID5, R6 = zvapi::DGM_RAID6;
constexpr int32_t OPT = zvapi::DGS_OPTIMAL, OFF = zvapi::DGS_OFFLINE, DEG = zvapi::DGS_DEGRADED,
                  PDEG = zvapi::DGS_PARTIALLY_DEGRADED, REC = zvapi::DGS_RECOVERY,
                  FAIL = zvapi::DGS_FAILED, INIT = zvapi::DGS_INIT, SYNC = zvapi::DGS_RESYNC,
                  RESC = zvapi::DGS_RESCUE;
// What is left of init, resync and zero init flags when a group fails: those three are cleared and
// this one is set. DGF_RESCUE survives, so the rescue rows add it.
constexpr uint32_t FAILED_FLAGS = DGF_INCONSISTENT;

// Two RAID10 rows show how partial works. "MOMO" has pairs (0,3) and (1,2) with one online copy
// each, so no pair sets partial and the group is degraded. In "OOOM" the pair (1,2) is complete
// and sets it, so the same kind of loss gives partially degraded.
const std::vector<Case>& cases() {
  // Built on the first call and kept, so the returned reference stays valid. The held failed row
  // keeps DGF_INIT because that path skips the step that clears it.
  static const std::vector<Case> table = {
      // RAID0: any member out takes it offline; a stale one fails it.
      {"raid0 all online", R0, 0, "OO", OPT, 0, {}},
      {"raid0 member missing", R0, 0, "OM", OFF, 0, {}},
      {"raid0 member stale", R0, 0, "SO", FAIL, FAILED_FLAGS, {}},
      {"raid0 rescue tolerates a rebuilding member", R0, DGF_RESCUE, "OB", RESC, DGF_RESCUE, {}},
      {"raid0 rescue with a member out fails",
       R0,
       DGF_RESCUE,
       "OM",
       FAIL,
       DGF_RESCUE | FAILED_FLAGS,
       {}},
      // RAID1.
      {"raid1 optimal", R1, 0, "OO", OPT, 0, {}},
      {"raid1 one missing", R1, 0, "OM", DEG, 0, {1}},
      {"raid1 three-way, one missing", R1, 0, "OOM", PDEG, 0, {2}},
      {"raid1 rebuilding member", R1, 0, "OB", REC, 0, {}},
      {"raid1 all missing", R1, 0, "MM", OFF, 0, {}},
      {"raid1 all stale", R1, 0, "SF", FAIL, FAILED_FLAGS, {}},
      {"raid1 resync without a second copy", R1, DGF_RESYNC, "OM", DEG, 0, {1}},
      {"raid1 resync", R1, DGF_RESYNC, "OO", SYNC, DGF_RESYNC, {}},
      {"raid1 init", R1, DGF_INIT, "OO", INIT, DGF_INIT, {}},
      {"raid1 init with a member missing", R1, DGF_INIT, "OM", OFF, DGF_INIT, {}},
      {"raid1 init with a stale member",
       R1,
       DGF_INIT | DGF_ZERO_INIT,
       "OS",
       FAIL,
       FAILED_FLAGS,
       {}},
      {"raid1 rescue keeps a rebuilding member", R1, DGF_RESCUE, "MB", RESC, DGF_RESCUE, {0}},
      {"raid1 held failed",
       R1,
       DGF_INCONSISTENT | DGF_INIT,
       "OO",
       FAIL,
       DGF_INCONSISTENT | DGF_INIT,
       {}},
      {"raid1 failed group in rescue mode",
       R1,
       DGF_INCONSISTENT | DGF_RESCUE,
       "OO",
       RESC,
       DGF_INCONSISTENT | DGF_RESCUE,
       {}},
      // RAID5.
      {"raid5 optimal", R5, 0, "OOO", OPT, 0, {}},
      {"raid5 one missing", R5, 0, "OOM", DEG, 0, {2}},
      {"raid5 two missing", R5, 0, "OMM", OFF, 0, {}},
      {"raid5 one unconfigured member counts as missing", R5, 0, "UOO", DEG, 0, {0}},
      {"raid5 rebuilding", R5, 0, "OOB", REC, 0, {}},
      {"raid5 two stale", R5, 0, "OSF", FAIL, FAILED_FLAGS, {}},
      {"raid5 resync with a member missing", R5, DGF_RESYNC, "OOM", OFF, DGF_RESYNC, {}},
      {"raid5 resync with a member stale", R5, DGF_RESYNC, "OOS", FAIL, FAILED_FLAGS, {}},
      {"raid5 resync", R5, DGF_RESYNC, "OOO", SYNC, DGF_RESYNC, {}},
      {"raid5 init", R5, DGF_INIT | DGF_ZERO_INIT, "OOO", INIT, DGF_INIT | DGF_ZERO_INIT, {}},
      {"raid5 init with a member missing", R5, DGF_INIT, "MOO", OFF, DGF_INIT, {}},
      {"raid5 init and resync together fail",
       R5,
       DGF_INIT | DGF_RESYNC,
       "OOO",
       FAIL,
       FAILED_FLAGS,
       {}},
      {"raid5 rescue degraded", R5, DGF_RESCUE, "OOM", RESC, DGF_RESCUE, {2}},
      {"raid5 rescue offline fails", R5, DGF_RESCUE, "OMM", FAIL, DGF_RESCUE | FAILED_FLAGS, {}},
      {"raid5 rescue with a rebuilding member", R5, DGF_RESCUE, "OBM", RESC, DGF_RESCUE, {2}},
      {"raid5 without members", R5, 0, "", OPT, 0, {}},
      // RAID6.
      {"raid6 one out is partial", R6, 0, "OOOM", PDEG, 0, {3}},
      {"raid6 two out", R6, 0, "OOMM", DEG, 0, {2, 3}},
      {"raid6 three out", R6, 0, "OMMM", OFF, 0, {}},
      {"raid6 rebuilding", R6, 0, "OOOB", REC, 0, {}},
      {"raid6 two stale still degraded", R6, 0, "OOSS", DEG, 0, {2, 3}},
      {"raid6 three stale", R6, 0, "OSSF", FAIL, FAILED_FLAGS, {}},
      // RAID10: pairs (0,3) and (1,2).
      {"raid10 optimal", R10, 0, "OOOO", OPT, 0, {}},
      {"raid10 a pair lost", R10, 0, "MOOM", OFF, 0, {}},
      {"raid10 one of each pair lost", R10, 0, "MOMO", DEG, 0, {0, 2}},
      {"raid10 one member lost", R10, 0, "OOOM", PDEG, 0, {3}},
      {"raid10 first member rebuilding", R10, 0, "BOOO", REC, 0, {}},
      {"raid10 last member rebuilding", R10, 0, "OOOB", REC, 0, {}},
      {"raid10 a pair stale", R10, 0, "SOOS", FAIL, FAILED_FLAGS, {}},
      {"raid10 a pair, one stale", R10, 0, "SOOM", OFF, 0, {}},
      {"raid10 init", R10, DGF_INIT, "OOOO", INIT, DGF_INIT, {}},
      {"raid10 init with a member missing", R10, DGF_INIT, "MOOO", OFF, DGF_INIT, {}},
      {"raid10 init with a stale member", R10, DGF_INIT, "OOSO", FAIL, FAILED_FLAGS, {}},
      {"raid10 resync", R10, DGF_RESYNC, "OOOO", SYNC, DGF_RESYNC, {}},
      {"raid10 resync without a full pair", R10, DGF_RESYNC, "MOMO", DEG, 0, {0, 2}},
      {"raid10 resync with one full pair", R10, DGF_RESYNC, "OOOM", SYNC, DGF_RESYNC, {3}},
      {"raid10 rescue, pair with one rebuilding copy",
       R10,
       DGF_RESCUE,
       "MOOb",
       FAIL,
       DGF_RESCUE | FAILED_FLAGS,
       {}},
      {"raid10 rescue, pair lost", R10, DGF_RESCUE, "MOOM", FAIL, DGF_RESCUE | FAILED_FLAGS, {}},
      {"raid10 rescue, one copy left", R10, DGF_RESCUE, "MOOO", RESC, DGF_RESCUE, {0}},
      {"raid10 odd count leaves the middle out", R10, 0, "OOMOO", OPT, 0, {2}},
      // Combinations that creation never makes.
      {"raid0 resync", R0, DGF_RESYNC, "OO", OPT, 0, {}},
      {"raid10 of one member with resync", R10, DGF_RESYNC, "O", OPT, 0, {}},
      {"unknown mode", 9, DGF_INIT, "OO", OFF, DGF_INIT, {}},
  };
  return table;
}

TEST(DgStateMachine, Table) {
  for (const Case& c : cases()) {
    // Names the row in a failure message; the EXPECT checks let the remaining rows run.
    SCOPED_TRACE(c.name);
    DgStateOutcome out = evaluate_dg_state(input(c.mode, c.flags, c.members));
    EXPECT_EQ(out.state, c.state) << dg_state_text(out.state);
    EXPECT_EQ(out.flags, c.flags_after);
    // Derived from the row's expected state rather than from the outcome, so the table needs no
    // column for it.
    EXPECT_EQ(out.up, dg_state_is_up(c.state));
    EXPECT_EQ(out.mark_stale, c.mark_stale);
  }
}

// "OO" has two online members, which set both flags. "OB" has two alive but only one online, so it
// gets a sync source and no partial. RAID5 starts partial with nothing out to clear it, and
// walk_parity does not set a sync source.
TEST(DgStateMachine, WorkingFlags) {
  DgStateOutcome pair = evaluate_dg_state(input(R1, 0, "OO"));
  EXPECT_TRUE(pair.partial);
  EXPECT_TRUE(pair.sync_source);
  DgStateOutcome rebuild = evaluate_dg_state(input(R1, 0, "OB"));
  EXPECT_FALSE(rebuild.partial);
  EXPECT_TRUE(rebuild.sync_source);
  DgStateOutcome raid5 = evaluate_dg_state(input(R5, 0, "OOO"));
  EXPECT_TRUE(raid5.partial);
  EXPECT_FALSE(raid5.sync_source);
}

TEST(DgStateMachine, EventOnlyOnChange) {
  DgStateOutcome first = evaluate_dg_state(input(R5, 0, "OOM", zvapi::DGS_UNKNOWN));
  // The checks below dereference the optional, so an absent event has to end the test here.
  ASSERT_TRUE(first.event.has_value());
  EXPECT_EQ(first.event->code, 20002);
  EXPECT_EQ(first.event->key, "qv.raid.dg.state_degraded");
  EXPECT_EQ(first.event->values.at("dg_id"), "2");
  EXPECT_EQ(first.event->values.at("st_old"), "unknown");
  EXPECT_EQ(first.event->values.size(), 2u);

  // The same members with the old state already degraded: the result equals it, so nothing is
  // recorded.
  EXPECT_FALSE(evaluate_dg_state(input(R5, 0, "OOM", DEG)).event.has_value());

  // Returning to optimal is a change like the others and carries the state that was left.
  DgStateOutcome back = evaluate_dg_state(input(R5, 0, "OOO", DEG));
  ASSERT_TRUE(back.event.has_value());
  EXPECT_EQ(back.event->code, 20005);
  EXPECT_EQ(back.event->values.at("st_old"), "degraded");
}

TEST(DgStateMachine, EventCodeAndKeyOfEveryState) {
  struct Row {
    int32_t state;
    int32_t code;
    const char* key;
    const char* text;
  };
  // The last two rows fix the fallback for a state without an event: code -1, an empty key and the
  // text "unknown", also for a number such as 42 that is no listed state.
  for (Row r : {Row{FAIL, 20000, "qv.raid.dg.state_failed", "failed"},
                Row{OFF, 20001, "qv.raid.dg.state_offline", "offline"},
                Row{DEG, 20002, "qv.raid.dg.state_degraded", "degraded"},
                Row{RESC, 20003, "qv.raid.dg.state_rescue", "rescue"},
                Row{PDEG, 20004, "qv.raid.dg.state_partially_degraded", "partially degraded"},
                Row{OPT, 20005, "qv.raid.dg.state_optimal", "optimal"},
                Row{REC, 20006, "qv.raid.dg.state_recovery", "recovery"},
                Row{INIT, 20007, "qv.raid.dg.state_init", "init"},
                Row{SYNC, 20008, "qv.raid.dg.state_resync", "resync"},
                Row{zvapi::DGS_UNKNOWN, -1, "", "unknown"}, Row{42, -1, "", "unknown"}}) {
    EXPECT_EQ(dg_state_event_code(r.state), r.code);
    // Compares characters; a plain equality check would compare pointers.
    EXPECT_STREQ(dg_state_event_key(r.state), r.key);
    EXPECT_STREQ(dg_state_text(r.state), r.text);
  }
}

TEST(DgStateMachine, FailureIsStickyUntilTheFlagIsCleared) {
  // A stale member under resync fails the group at once, although RAID5 could otherwise lose one.
  // The outcome's flags hold DGF_INCONSISTENT and no longer DGF_RESYNC.
  DgStateOutcome failed = evaluate_dg_state(input(R5, DGF_RESYNC, "OOS", OPT));
  ASSERT_EQ(failed.state, FAIL);
  ASSERT_TRUE(failed.event.has_value());
  // The member comes back: the group stays failed, without a new event.
  DgStateOutcome again = evaluate_dg_state(input(R5, failed.flags, "OOO", failed.state));
  EXPECT_EQ(again.state, FAIL);
  // The old state passed in was already failed, so there is no change to report.
  EXPECT_FALSE(again.event.has_value());
  EXPECT_TRUE(again.mark_stale.empty());
  // Rescue mode lifts it while set; the forced return clears the mark.
  EXPECT_EQ(evaluate_dg_state(input(R5, again.flags | DGF_RESCUE, "OOO", FAIL)).state, RESC);
  // Without the mark no flag is left, so the three online members are walked again and give
  // optimal.
  DgStateOutcome forced =
      evaluate_dg_state(input(R5, again.flags & ~uint32_t{DGF_INCONSISTENT}, "OOO", FAIL));
  EXPECT_EQ(forced.state, OPT);
  EXPECT_EQ(forced.event->values.at("st_old"), "failed");
}

TEST(DgStateMachine, OddCombinationsAreLogged) {
  // Must exist before the calls, since it has to see what they log.
  LogCapture log;
  evaluate_dg_state(input(R0, DGF_RESYNC, "OO"));
  evaluate_dg_state(input(9, 0, "OO"));
  // The number at the end is the raw value of the optimal state: RAID0 has no sync source and is
  // not degraded, so the dropped resync is reported.
  EXPECT_TRUE(log.contains("error Unexpected DG2 state: 2")) << log.text();
  EXPECT_TRUE(log.contains("error Unknown DG2 mode: 9")) << log.text();
}

// Which rebuilding members have no valid copy to be rebuilt from (the members of a group in
// rescue mode that are not offered to the GPU).
TEST(DgStateMachine, RebuildsWithoutASource) {
  // unsourced lists the rebuilding members for which no valid copy is expected.
  struct SourceCase {
    const char* name;
    int32_t mode;
    const char* members;
    std::vector<size_t> unsourced;
  };
  // Worked rows: RAID5 "OMB" needs 3 - 1 = 2 valid copies and has one, so member 2 is listed.
  // RAID6 "OOBB" needs 4 - 2 = 2 and has them. In RAID10 "OBFO" the partner of member 1 is the
  // failed member 2, and the online members 0 and 3 form the other pair.
  const std::vector<SourceCase> cases = {
      {"RAID1 beside an online member", R1, "BO", {}},
      {"RAID1 beside a failed member", R1, "BF", {0}},
      {"RAID1 beside another rebuilding member", R1, "BB", {0, 1}},
      {"RAID1 of three, one online", R1, "BFO", {}},
      {"RAID1 rebuilding but not stale, beside a failed member", R1, "bF", {0}},
      {"RAID0 keeps no copy", R0, "OB", {1}},
      {"RAID5 with the others online", R5, "OOB", {}},
      {"RAID5 with another member missing", R5, "OMB", {2}},
      {"RAID5 with two rebuilding", R5, "OBB", {1, 2}},
      {"RAID6 with two rebuilding", R6, "OOBB", {}},
      {"RAID6 with three rebuilding", R6, "OBBB", {1, 2, 3}},
      {"RAID10 partner online", R10, "BOOO", {}},
      {"RAID10 partner failed", R10, "BOOF", {0}},
      {"RAID10 other pair's copy does not count", R10, "OBFO", {1}},
      {"no rebuilding member", R1, "OF", {}},
  };
  for (const SourceCase& c : cases) {
    // The function does not read the flags; DGF_RESCUE only mirrors the situation in which such
    // members occur.
    EXPECT_EQ(rebuilds_without_source(input(c.mode, DGF_RESCUE, c.members)), c.unsourced) << c.name;
  }
}

}  // namespace
}  // namespace state_machine_test
}  // namespace zolva
