/*
 * Tests the event store against real SQLite files in a temporary folder of each test's own. The
 * first fixture opens a store on a given file, with a localisation path that leads nowhere, and
 * uses a second connection to arrange rows or to read back what was really stored. The second
 * builds a simulated machine and goes through GetInstance, so that the fixed paths, the
 * localisation file and the replacing of a damaged store are covered as well. Log lines are
 * captured beside the rows, since a message and its row are to appear or stay away together.
 * Tables must exist before rows are inserted directly, and the process cleaner must run before
 * GetInstance can open a store anew.
 */
#include "zolvaserver/events/zolva_event_db.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <thread>

#include "simhost/machine/faults.h"
#include "simhost/machine/init.h"
#include "simhost/machine/machine.h"
#include "w32/w32.h"
#include "zolvaserver/base/process_cleaner.h"
#include "zolvaserver/common/log_tap.h"
#include "zolvaserver/events/builtin_event_catalogue.h"
#include "zolvaserver/platform/paths.h"

namespace zolva {
namespace {

namespace fs = std::filesystem;

// Captures the default logger's lines ("<level> <text>") for the test's life.
using LogCapture = ::zolva::testing::CapturedLog;

// A second connection of the test's own, for arranging and inspecting rows.
class Sql {
 public:
  // EXPECT, as googletest's ASSERT macros return from the function and cannot be used in a
  // constructor.
  explicit Sql(const std::string& file) { EXPECT_EQ(sqlite3_open(file.c_str(), &db_), SQLITE_OK); }
  ~Sql() { sqlite3_close(db_); }
  void exec(const std::string& sql) {
    char* error = nullptr;
    // ASSERT leaves this helper at the failed statement; the calling test runs on, marked as
    // failed.
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << (error ? error : "") << " in " << sql;
  }
  // The first column of every row, NULL as "<null>".
  std::vector<std::string> column(const std::string& sql) {
    // Returns a value, so failures are reported with EXPECT and the rows gathered so far are still
    // returned.
    std::vector<std::string> out;
    char* error = nullptr;
    EXPECT_EQ(
        sqlite3_exec(
            db_, sql.c_str(),
            [](void* ctx, int, char** argv, char**) {
              // SQLite hands a NULL column over as a null pointer, from which no std::string may
              // be made; the marker also keeps NULL apart from an empty text.
              static_cast<std::vector<std::string>*>(ctx)->push_back(argv[0] ? argv[0] : "<null>");
              return 0;
            },
            &out, &error),
        SQLITE_OK)
        << (error ? error : "");
    // The pointer is still null when the statement succeeded, which sqlite3_free accepts.
    sqlite3_free(error);
    return out;
  }
  // Lets a test run create_table on this very connection, with the settings made on it.
  sqlite3* db() { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

class ZolvaEventDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run at the same time, in one process or
    // several, out of each other's files.
    dir_ = fs::temp_directory_path() /
           ("zolva_events_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A process id can come round again, so leftovers of an earlier run under the same name go
    // first.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    file_ = (dir_ / "event.db").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The localisation path names no file, so the built-in catalogue serves and opening adds no
  // notice row: a fresh store counts 0 rows.
  std::shared_ptr<ZolvaEventDB> open() { return ZolvaEventDB::open(file_, "C:/no/l10n.json"); }

  // Inserts rows (epoch, severity) directly, with keys {"n": "<index>"}.
  void insert_rows(const std::vector<std::pair<uint64_t, int>>& rows) {
    // The table must exist already, so a test calls open() first. The index in the keys starts at
    // 0 on each call, while ids go on from the rows inserted before.
    Sql sql(file_);
    // One transaction for all rows: in autocommit each insert would be a write to the disk of its
    // own, which 1500 rows would make slow.
    sql.exec("BEGIN;");
    for (size_t i = 0; i < rows.size(); ++i)
      sql.exec(
          "INSERT INTO events_v2 (epoch, severity, message_version, event_type, event_keys) "
          "VALUES (" +
          std::to_string(rows[i].first) + ", " + std::to_string(rows[i].second) +
          ", 0, 10007, '{\"n\":\"" + std::to_string(i) + "\"}');");
    sql.exec("COMMIT;");
  }

  // The defaults take in all rows these tests insert; the ids come in the order list_events gives,
  // so comparing them checks the order too.
  std::vector<uint64_t> ids(ZolvaEventDB& db, uint64_t start = 0, uint64_t end = UINT32_MAX,
                            int32_t severity = 0) {
    std::vector<EventRecord> records;
    EXPECT_EQ(db.list_events(start, end, severity, records), 0);
    std::vector<uint64_t> out;
    for (const EventRecord& r : records) out.push_back(r.id);
    return out;
  }

  fs::path dir_;
  std::string file_;
};

TEST_F(ZolvaEventDBTest, FreshStoreCreatesTheExactTable) {
  // The capture starts before open(), because the lines looked for below are written while the
  // store is being opened.
  LogCapture log;
  auto db = open();
  ASSERT_TRUE(db);
  // SQLite keeps the text of the CREATE statement in sqlite_master, so spacing counts here as well
  // as columns; a changed layout in create_table shows up as a failure.
  EXPECT_EQ(Sql(file_).column("SELECT sql FROM sqlite_master WHERE name='events_v2';"),
            std::vector<std::string>{
                "CREATE TABLE events_v2 (  id          INTEGER PRIMARY KEY AUTOINCREMENT,  epoch  "
                "     INTEGER UNSIGNED NOT NULL,  severity    INTEGER UNSIGNED NOT NULL,  "
                "message_version     INTEGER UNSIGNED NOT NULL,  event_type  INTEGER UNSIGNED NOT "
                "NULL,  event_keys  TEXT)"});
  const std::string lines = log.text();
  EXPECT_NE(lines.find("info Creating new events_v2 table ...\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("info Created new events_v2 table\n"), std::string::npos);
  EXPECT_NE(lines.find("debug No legacy table 'events' found\n"), std::string::npos);
  EXPECT_NE(lines.find("info No L10N file found, using built-in EN-US\n"), std::string::npos);
  EXPECT_EQ(db->count_events(), 0);
  // The size of the built-in catalogue; a type added to it or taken from it changes this number.
  EXPECT_EQ(db->event_json().size(), 74u);
}

TEST_F(ZolvaEventDBTest, AddEventStoresKeysExactlyAndListsThemUnchanged) {
  auto db = open();
  ASSERT_TRUE(db);
  // Each value tries one hazard: double quotes and backslashes for JSON, an apostrophe for SQL, a
  // placeholder as a value (it must not be expanded), and text beyond ASCII.
  const std::map<std::string, std::string> keys = {
      {"pd_id", "3"},   {"say", "say \"hi\""}, {"path", "C:\\Program Files\\x"},
      {"apos", "it's"}, {"tmpl", "${pd_id}"},  {"text", "gr\xc3\xbc\xc3\x9f"}};
  LogCapture log;
  // Taken before the event is added, so the stored epoch can be equal or later but not earlier.
  const std::time_t before = std::time(nullptr);
  ASSERT_EQ(db->add_event(10008, keys), 0);
  EXPECT_NE(log.text().find("info Physical Drive 3 has been deleted.\n"), std::string::npos);

  // The keys are stored as compact JSON in the map's sorted order, apos first and tmpl last. The
  // second part is an ordinary literal because the \x escapes would not be read in a raw string.
  EXPECT_EQ(Sql(file_).column("SELECT event_keys FROM events_v2;"),
            std::vector<std::string>{
                R"({"apos":"it's","path":"C:\\Program Files\\x","pd_id":"3","say":"say \"hi\"",)"
                "\"text\":\"gr\xc3\xbc\xc3\x9f\",\"tmpl\":\"${pd_id}\"}"});
  std::vector<EventRecord> records;
  ASSERT_EQ(db->list_events(0, UINT32_MAX, 0, records), 0);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].id, 1u);
  EXPECT_GE(records[0].epoch, static_cast<uint64_t>(before));
  // Severity 10 is the one whose message came out above at the info level.
  EXPECT_EQ(records[0].severity, 10u);
  EXPECT_EQ(records[0].message_version, 0u);
  EXPECT_EQ(records[0].event_type, 10008);
  EXPECT_EQ(records[0].event_keys, keys);
}

TEST_F(ZolvaEventDBTest, LogLevelFollowsSeverityAndPlaceholdersWithoutValue) {
  auto db = open();
  ASSERT_TRUE(db);
  LogCapture log;
  EXPECT_EQ(db->add_event(10010, {}), 0);                // warning
  EXPECT_EQ(db->add_event(20000, {{"dg_id", "1"}}), 0);  // fatal
  EXPECT_NE(log.text().find("warning Physical Drive ??? has been hot-removed.\n"),
            std::string::npos);
  EXPECT_NE(log.text().find("error Drive Group 1 state has transitioned from ??? to failed.\n"),
            std::string::npos);
}

TEST_F(ZolvaEventDBTest, HeldEventsAreRecordedAtCommitAndDroppedOtherwise) {
  auto db = open();
  ASSERT_TRUE(db);
  LogCapture log;
  {
    HeldEvents held;
    // While held, add_event still answers 0 although no row exists yet, so this result does not
    // say that the event is stored.
    EXPECT_EQ(db->add_event(10008, {{"pd_id", "1"}}), 0);
    // Another thread's events are not held.
    std::thread other([&] { EXPECT_EQ(db->add_event(10008, {{"pd_id", "2"}}), 0); });
    other.join();
    // The one row is drive 2's, from the other thread; drive 1's event waits in the hold of this
    // thread.
    EXPECT_EQ(db->count_events(), 1);
    {
      HeldEvents inner;  // holds for the outer one: neither its commit nor its end decides
      EXPECT_EQ(db->add_event(10008, {{"pd_id", "3"}}), 0);
      inner.commit();
    }
    // Drive 3's event has passed to the outer hold, so the inner commit wrote nothing and the
    // count is still 1.
    EXPECT_EQ(db->count_events(), 1);
    EXPECT_EQ(log.text().find("Physical Drive 1 has been deleted"), std::string::npos);
  }
  EXPECT_EQ(db->count_events(), 1);  // dropped with the hold, log lines included
  EXPECT_EQ(log.text().find("Physical Drive 3 has been deleted"), std::string::npos);
  {
    HeldEvents held;
    EXPECT_EQ(db->add_event(10008, {{"pd_id", "4"}}), 0);
    EXPECT_EQ(db->add_event(10009, {{"pd_id", "4"}}), 0);
    held.commit();
    // Recorded together and the transaction ended: another connection may write at once.
    Sql other(file_);
    // BEGIN IMMEDIATE asks for the write lock at once and would fail as busy if the store's own
    // transaction were still open.
    other.exec("BEGIN IMMEDIATE; ROLLBACK;");
    // The hold object is still alive here; had commit() not ended the hold, this event would be
    // dropped at the end of the block and 10010 would be missing from the list below.
    EXPECT_EQ(db->add_event(10010, {{"pd_id", "4"}}), 0);  // after the commit: at once
  }
  std::vector<EventRecord> records;
  ASSERT_EQ(db->list_events(0, UINT32_MAX, 0, records), 0);
  std::vector<int64_t> codes;
  for (const auto& r : records) codes.push_back(r.event_type);
  // In order: drive 2 from the other thread, the two committed events of drive 4 as they were
  // added, then the one after the commit. Drives 1 and 3 have left no row.
  EXPECT_EQ(codes, (std::vector<int64_t>{10008, 10008, 10009, 10010}));
  EXPECT_NE(log.text().find("Physical Drive 4 has been deleted"), std::string::npos);
}

TEST_F(ZolvaEventDBTest, ReleasedEventsAreRecordedWhereTheListIsRecordedAndDroppedOtherwise) {
  auto db = open();
  ASSERT_TRUE(db);
  LogCapture log;
  HeldEventList kept, dropped, inner_list;
  // Held on a thread of its own (as a drive's build holds its changes) and handed over.
  std::thread builder([&] {
    {
      HeldEvents held;
      EXPECT_EQ(db->add_event(10006, {{"pd_id", "1"}}), 0);
      {
        HeldEvents inner;  // not the outer hold: it hands over nothing
        EXPECT_EQ(db->add_event(10003, {{"pd_id", "1"}}), 0);
        // Ends nothing and takes nothing: the outer hold keeps both events of drive 1, and this
        // list comes back empty.
        inner_list = inner.release();
      }
      kept = held.release();
      EXPECT_EQ(db->add_event(10008, {{"pd_id", "2"}}), 0);  // released: at once
    }
    HeldEvents held;
    EXPECT_EQ(db->add_event(10003, {{"pd_id", "3"}}), 0);
    // The hold itself drops nothing after release(); from here the fate of drive 3's event rests
    // with the list.
    dropped = held.release();
  });
  builder.join();
  EXPECT_TRUE(inner_list.empty());
  EXPECT_FALSE(kept.empty());
  // Drive 2's event is the one row, recorded after the release; the events handed over have left
  // neither row nor log line yet.
  EXPECT_EQ(db->count_events(), 1);
  EXPECT_EQ(log.text().find("Physical Drive 1 state"), std::string::npos);
  // Records on the main thread, where no hold is active, so the rows are written at once.
  kept.record();
  EXPECT_TRUE(kept.empty());
  kept.record();  // once only
  // Assigning an empty list discards drive 3's event unrecorded, as destroying the list would.
  dropped = HeldEventList();
  std::vector<EventRecord> records;
  ASSERT_EQ(db->list_events(0, UINT32_MAX, 0, records), 0);
  std::vector<std::pair<int64_t, std::string>> rows;
  for (const auto& r : records) rows.emplace_back(r.event_type, r.event_keys.at("pd_id"));
  // Drive 2 comes first although its event was added last: ids follow the moment of recording, not
  // that of add_event. 10003 was added under the inner hold and comes after 10006, as it was
  // added.
  EXPECT_EQ(rows, (std::vector<std::pair<int64_t, std::string>>{
                      {10008, "2"}, {10006, "1"}, {10003, "1"}}));
  EXPECT_NE(log.text().find("Physical Drive 1 state has transitioned from ??? to missing."),
            std::string::npos);
  EXPECT_EQ(log.text().find("Physical Drive 3"), std::string::npos);

  // A list whose store has gone drops its events.
  HeldEventList orphan;
  {
    HeldEvents held;
    EXPECT_EQ(db->add_event(10006, {{"pd_id", "4"}}), 0);
    orphan = held.release();
  }
  // This was the last owner, so the store is destroyed here; the held event has a weak pointer to
  // it and does not keep it alive.
  db.reset();
  orphan.record();
  EXPECT_EQ(log.text().find("Physical Drive 4"), std::string::npos);
}

TEST_F(ZolvaEventDBTest, LastEventCodeIsTheNewestOfTheCodesForThatObject) {
  auto db = open();
  ASSERT_TRUE(db);
  const std::vector<uint64_t> dg_codes{20002, 20005, 20009, 20010};
  // An empty store gives -1, which is also the answer when the row cannot be read.
  EXPECT_EQ(db->last_event_code(dg_codes, "dg_id", "0"), -1);
  ASSERT_EQ(db->add_event(20005, {{"dg_id", "0"}}), 0);
  ASSERT_EQ(db->add_event(20002, {{"dg_id", "0"}}), 0);
  ASSERT_EQ(db->add_event(20005, {{"dg_id", "1"}}), 0);
  ASSERT_EQ(db->add_event(10008, {{"dg_id", "0"}}), 0);  // not among the codes asked about
  // Object 0 has the codes 20005, 20002 and 10008 in rows 1, 2 and 4. Row 4 is newest, but its
  // code is not in the list, so row 2 decides.
  EXPECT_EQ(db->last_event_code(dg_codes, "dg_id", "0"), 20002);
  EXPECT_EQ(db->last_event_code(dg_codes, "dg_id", "1"), 20005);
  // Quotes in the value are part of the text compared. No object has that text as its id, so
  // nothing matches; the next line tries the same with the key.
  EXPECT_EQ(db->last_event_code(dg_codes, "dg_id", "0' OR '1'='1"), -1);
  EXPECT_EQ(db->last_event_code(dg_codes, "dg_id') OR ('1", "0"), -1);
  ASSERT_EQ(db->add_event(20010, {{"dg_id", "0"}}), 0);
  EXPECT_EQ(db->last_event_code(dg_codes, "dg_id", "0"), 20010);
}

TEST_F(ZolvaEventDBTest, TypeWithoutTextWritesNoLogLine) {
  auto db = open();
  ASSERT_TRUE(db);
  LogCapture log;
  // This type has no message to render, so the row is stored and the log stays entirely empty, the
  // detail included; add_notice is the call that logs a detail.
  ASSERT_EQ(db->add_event(kLegacyEventCode, {{"detail", "Controller 0 failed"}}), 0);
  EXPECT_EQ(db->count_events(), 1);
  EXPECT_EQ(log.text(), "");
}

TEST_F(ZolvaEventDBTest, InvalidUtf8IsReplacedNotThrown) {
  auto db = open();
  ASSERT_TRUE(db);
  // The byte ff cannot occur in UTF-8. It is stored as the replacement character U+FFFD, three
  // bytes in UTF-8, so the event is kept at the price of that one byte.
  ASSERT_EQ(db->add_event(10007, {{"pd_id", "bad\xff"}}), 0);
  std::vector<EventRecord> records;
  ASSERT_EQ(db->list_events(0, UINT32_MAX, 0, records), 0);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].event_keys.at("pd_id"), "bad\xef\xbf\xbd");
}

TEST_F(ZolvaEventDBTest, UnknownCodeStoresNothing) {
  auto db = open();
  ASSERT_TRUE(db);
  LogCapture log;
  // The largest 64-bit code, which would be printed as -1 if it were treated as signed on its way
  // to the log. The result is kUnknownEventCode.
  EXPECT_EQ(db->add_event(18446744073709551615ull, {}), -2);
  EXPECT_NE(log.text().find("error Event type 18446744073709551615 not found. Event will NOT be "
                            "logged.\n"),
            std::string::npos);
  EXPECT_EQ(db->count_events(), 0);
}

TEST_F(ZolvaEventDBTest, FiltersByTimeAndSeverityInclusive) {
  auto db = open();
  ASSERT_TRUE(db);
  // Ids 1 to 6 in this order; rows 4 and 5 share an epoch and differ in severity.
  insert_rows({{0, 10}, {100, 20}, {200, 30}, {300, 40}, {300, 10}, {400, 50}});
  EXPECT_EQ(ids(*db, 0, 0), (std::vector<uint64_t>{1}));
  EXPECT_EQ(ids(*db, 100, 300), (std::vector<uint64_t>{2, 3, 4, 5}));
  EXPECT_EQ(ids(*db, 300, 300), (std::vector<uint64_t>{4, 5}));
  // Rows 3, 4 and 6 have severities 30, 40 and 50: the minimum itself is included.
  EXPECT_EQ(ids(*db, 0, 1000, 30), (std::vector<uint64_t>{3, 4, 6}));
  // Epochs 150 to 350 leave rows 3, 4 and 5; row 5 has severity 10 and falls to the minimum of 20.
  EXPECT_EQ(ids(*db, 150, 350, 20), (std::vector<uint64_t>{3, 4}));
  EXPECT_EQ(ids(*db, 500, 1000), (std::vector<uint64_t>{}));
  EXPECT_EQ(db->count_events(), 6);
}

TEST_F(ZolvaEventDBTest, PurgeKeepsNewestByTimeThenId) {
  auto db = open();
  ASSERT_TRUE(db);
  // 1500 rows whose epochs run against their ids: row i has epoch 10000 - i / 2, so
  // pairs share an epoch and the newest rows are the lowest ids.
  std::vector<std::pair<uint64_t, int>> rows;
  // Integer division makes the pairs: i = 0 and 1 give 10000, i = 2 and 3 give 9999, and the last
  // two 9251.
  for (int i = 0; i < 1500; ++i) rows.push_back({10000 - i / 2, 10});
  insert_rows(rows);
  // Epoch 0 skips the deletion by age, and the negative count stands for 1000.
  ASSERT_EQ(db->purge_events(0, -1), 0);
  EXPECT_EQ(db->count_events(), 1000);
  const std::vector<uint64_t> kept = ids(*db, 0, UINT32_MAX);
  ASSERT_EQ(kept.size(), 1000u);
  EXPECT_EQ(kept.front(), 1u);
  // The cut falls between two pairs: id 1000 has epoch 9501 and id 1001 has 9500. Trimming by id
  // alone would have kept 501 to 1500 instead.
  EXPECT_EQ(kept.back(), 1000u);

  // Equal epochs: the higher id is the newer.
  ASSERT_EQ(db->purge_events(0, 0), 0);
  EXPECT_EQ(db->count_events(), 0);
  insert_rows({{50, 10}, {50, 10}});
  ASSERT_EQ(db->purge_events(0, 1), 0);
  // The ids go on after the 1500 deleted rows, so the two new ones are 1501 and 1502, and the
  // higher survives.
  EXPECT_EQ(ids(*db), (std::vector<uint64_t>{1502}));
}

TEST_F(ZolvaEventDBTest, PurgeByEpochThenTrim) {
  auto db = open();
  ASSERT_TRUE(db);
  insert_rows({{10, 10}, {20, 10}, {30, 10}, {40, 10}});
  // Epoch 30 itself stays, as the limit is exclusive; the negative count allows 1000 rows and
  // trims nothing.
  ASSERT_EQ(db->purge_events(30, -1), 0);  // older than 30 go
  EXPECT_EQ(ids(*db), (std::vector<uint64_t>{3, 4}));
  // Row 3 with epoch 30 goes by age; one row is left, well under the 5 allowed.
  ASSERT_EQ(db->purge_events(35, 5), 0);
  EXPECT_EQ(ids(*db), (std::vector<uint64_t>{4}));
}

// The AUTOINCREMENT column remembers the highest id ever given, even with the table empty; a plain
// integer key would start at 1 again, and an old id would then mean another event.
TEST_F(ZolvaEventDBTest, IdsKeepGrowingAcrossPurgesAndReopens) {
  {
    auto db = open();
    ASSERT_TRUE(db);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(db->add_event(10007, {{"pd_id", "1"}}), 0);
    ASSERT_EQ(db->purge_events(0, 0), 0);
    ASSERT_EQ(db->add_event(10007, {}), 0);
    // Ids 1 to 3 were purged, so the next event gets 4; after the reopening and another purge it
    // is 5.
    EXPECT_EQ(ids(*db), (std::vector<uint64_t>{4}));
  }
  auto db = open();  // the table exists now: not created again
  ASSERT_TRUE(db);
  ASSERT_EQ(db->purge_events(0, 0), 0);
  ASSERT_EQ(db->add_event(10007, {}), 0);
  EXPECT_EQ(ids(*db), (std::vector<uint64_t>{5}));
}

TEST_F(ZolvaEventDBTest, MigratesLegacyRowsIncludingNulls) {
  {
    // The block closes this connection before the store is opened.
    Sql sql(file_);
    sql.exec(
        "CREATE TABLE events (epoch INTEGER, severity INTEGER, component_type TEXT, "
        "component_id INTEGER, detail TEXT);");
    sql.exec("INSERT INTO events VALUES (1600000000, 30, 'pd', 3, 'it''s \"broken\" C:\\x');");
    // A row of NULLs must not stop the migration, as the new table's number columns are NOT NULL:
    // numbers become 0 and texts empty.
    sql.exec("INSERT INTO events VALUES (NULL, NULL, NULL, NULL, NULL);");
    // SQLite keeps a text it cannot convert even in an INTEGER column, so component_id can be a
    // word; x'ff' adds a byte that is not valid UTF-8.
    sql.exec("INSERT INTO events VALUES (1600000001, 20, 'dg', 'two', 'bad ' || x'ff');");
  }
  LogCapture log;
  auto db = open();
  ASSERT_TRUE(db);
  EXPECT_NE(log.text().find("info Migrating data from table events ...\n"), std::string::npos);
  EXPECT_NE(log.text().find("info Migration completed\n"), std::string::npos);

  Sql sql(file_);
  // Migrated keys have spaces after colons and commas and keep the order type, id, detail, unlike
  // the compact sorted text add_event writes; the number 3 has become the text "3".
  EXPECT_EQ(
      sql.column("SELECT event_keys FROM events_v2 ORDER BY id;"),
      (std::vector<std::string>{
          R"({"component_type": "pd", "component_id": "3", "detail": "it's \"broken\" C:\\x"})",
          R"({"component_type": "", "component_id": "", "detail": ""})",
          "{\"component_type\": \"dg\", \"component_id\": \"two\", \"detail\": \"bad "
          "\xef\xbf\xbd\"}"}));
  // typeof shows that the epoch was stored as a number and not as text, on which comparing times
  // depends.
  EXPECT_EQ(sql.column("SELECT epoch || '/' || typeof(epoch) || '/' || severity || '/' || "
                       "message_version || '/' || event_type FROM events_v2 ORDER BY id;"),
            (std::vector<std::string>{"1600000000/integer/30/0/0", "0/integer/0/0/0",
                                      "1600000001/integer/20/0/0"}));
  // The old table is copied, not moved: its three rows are still there afterwards.
  EXPECT_EQ(sql.column("SELECT count(*) FROM events;"), std::vector<std::string>{"3"});

  std::vector<EventRecord> records;
  ASSERT_EQ(db->list_events(0, UINT32_MAX, 0, records), 0);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].event_keys.at("detail"), "it's \"broken\" C:\\x");
  EXPECT_EQ(records[0].event_type, 0);
}

TEST_F(ZolvaEventDBTest, FailedMigrationLeavesNoTableAndIsRetried) {
  // Long details make the copy need far more pages than the 40 spare ones allowed below: 200 rows
  // of 3000 bytes are about 600,000 bytes.
  const std::string detail(3000, 'd');
  {
    Sql sql(file_);
    sql.exec(
        "CREATE TABLE events (epoch INTEGER, severity INTEGER, component_type TEXT, "
        "component_id INTEGER, detail TEXT);");
    sql.exec("BEGIN;");
    for (int i = 0; i < 200; ++i)
      sql.exec("INSERT INTO events VALUES (" + std::to_string(i) + ", 10, 'pd', 1, '" + detail +
               "');");
    sql.exec("COMMIT;");
  }
  {
    // Run out of pages half-way through the copy.
    Sql sql(file_);
    const int pages = std::stoi(sql.column("PRAGMA page_count;").at(0));
    // The limit belongs to this connection and is not stored in the file, so create_table has to
    // run on it, and the later open() is free of it.
    sql.exec("PRAGMA max_page_count = " + std::to_string(pages + 40) + ";");
    LogCapture log;
    EXPECT_EQ(ZolvaEventDB::create_table(sql.db()), -1);
    EXPECT_NE(log.text().find("error Failed to migrate event: "), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("error Failed to migrate data: "), std::string::npos);
    // The table was created in the same transaction as the copy, so the rollback takes it away
    // too. Had it stayed, the next open would find it and not migrate.
    EXPECT_EQ(sql.column("SELECT count(*) FROM sqlite_master WHERE name='events_v2';"),
              std::vector<std::string>{"0"});
  }
  auto db = open();  // the next start migrates again, completely
  ASSERT_TRUE(db);
  EXPECT_EQ(db->count_events(), 200);
}

TEST_F(ZolvaEventDBTest, FailedCreationIsLogged) {
  { Sql(file_).exec("CREATE TABLE other (x INTEGER);"); }
  sqlite3* db = nullptr;
  // A read-only open does not create a file, which is why another table was written to it first.
  ASSERT_EQ(sqlite3_open_v2(file_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  LogCapture log;
  EXPECT_EQ(ZolvaEventDB::create_table(db), -1);
  sqlite3_close(db);
  EXPECT_NE(log.text().find("error Failed to create events_v2 table: attempt to write a readonly "
                            "database\n"),
            std::string::npos)
      << log.text();
}

TEST_F(ZolvaEventDBTest, UnreadableKeysAbortTheListing) {
  auto db = open();
  ASSERT_TRUE(db);
  insert_rows({{1, 10}});
  // Row 2 cannot be parsed and row 3 has no keys at all; both lie within the range listed first.
  Sql(file_).exec(
      "INSERT INTO events_v2 (epoch, severity, message_version, event_type, "
      "event_keys) VALUES (2, 10, 0, 1, 'not json'), (3, 10, 0, 1, NULL);");
  LogCapture log;
  // Filled beforehand to show that list_events empties the vector: without that there would be
  // three records instead of one.
  std::vector<EventRecord> records = {EventRecord{}, EventRecord{}};
  // Stopping at the bad row gives the negated SQLITE_ABORT, the code sqlite3_exec returns when its
  // callback asks it to stop.
  EXPECT_EQ(db->list_events(0, 10, 0, records), -SQLITE_ABORT);
  EXPECT_EQ(records.size(), 1u);  // the row before the bad one stays
  EXPECT_NE(log.text().find("error Parse event keys failed: "), std::string::npos);
  EXPECT_NE(log.text().find("error Failed to list events: "), std::string::npos);
  // A NULL keys column lists as no keys.
  ASSERT_EQ(db->list_events(3, 3, 0, records), 0);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].event_keys.empty());
}

TEST_F(ZolvaEventDBTest, UnopenableFileGivesNoStore) {
  LogCapture log;
  // SQLite creates a missing file but not a missing folder; 14 is SQLITE_CANTOPEN.
  EXPECT_FALSE(ZolvaEventDB::open((dir_ / "missing" / "event.db").string(), "C:/no/l10n.json"));
  EXPECT_NE(log.text().find("error Failed to open event database: 14\n"), std::string::npos);
}

// ---- on a simulated machine -----------------------------------------------------------

class ZolvaEventDBMachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("zolva_events_machine_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    simhost::InitOptions options;
    options.nvme_count = 0;
    options.nvme_given = true;
    simhost::init_machine(root_.string(), options);
    ::setenv("ZOLVA_SIMHOST", root_.c_str(), 1);
    // GetInstance registers reset_instance on the process's cleaner, so the test's own must be in
    // place before the first call.
    process_cleaner = &cleaner_;
  }
  void TearDown() override {
    // Drops the process-wide store while its files still exist, and before the next test's
    // machine, which would otherwise be served by this store.
    cleaner_.run();
    process_cleaner = nullptr;
    ::unsetenv("ZOLVA_SIMHOST");
    fs::remove_all(root_);
  }
  // The catalogue is read when the store is opened, so this must come before GetInstance; the
  // temporary stream is closed at the end of its statement and the text is on file by then.
  void write_l10n(const std::string& text) {
    const std::string path = w32::native_path(kL10nFilePath);
    ASSERT_FALSE(path.empty());
    std::ofstream(path, std::ios::binary) << text;
  }
  fs::path root_;
  ShutdownCleaner cleaner_;
};

TEST_F(ZolvaEventDBMachineTest, GetInstanceOpensConfEventDbOnce) {
  auto db = ZolvaEventDB::GetInstance();
  ASSERT_TRUE(db);
  EXPECT_EQ(ZolvaEventDB::GetInstance(), db);
  EXPECT_TRUE(fs::exists(w32::native_path(get_event_db_path())));
  ASSERT_EQ(db->add_event(20009, {{"dg_id", "0"}}), 0);
  cleaner_.run();  // the process-wide reference goes; our copy stays usable
  EXPECT_EQ(db->count_events(), 1);
  auto again = ZolvaEventDB::GetInstance();
  ASSERT_TRUE(again);
  // The old store is still held by db, so its address cannot have been used again and the
  // comparison is meaningful.
  EXPECT_NE(again, db);
  EXPECT_EQ(again->count_events(), 1);
}

TEST_F(ZolvaEventDBMachineTest, LocalisationFileReplacesTheBuiltinCatalogue) {
  write_l10n(R"({"qv.raid.pd.created":{"code":10007,"severity":"info",)"
             R"("messages":{"0":"old","2":"PD ${pd_id} is new"}}})");
  LogCapture log;
  auto db = ZolvaEventDB::GetInstance();
  ASSERT_TRUE(db);
  // The file replaces the built-in types rather than adding to them, so 10008 is now unknown.
  EXPECT_EQ(db->event_json().size(), 1u);
  EXPECT_EQ(db->add_event(10008, {}), -2);
  ASSERT_EQ(db->add_event(10007, {{"pd_id", "4"}}), 0);
  EXPECT_NE(log.text().find("info PD 4 is new\n"), std::string::npos);
  std::vector<EventRecord> records;
  ASSERT_EQ(db->list_events(0, UINT32_MAX, 0, records), 0);
  ASSERT_EQ(records.size(), 1u);
  // The highest version in the file, 2, is both the text rendered and the number stored with the
  // row.
  EXPECT_EQ(records[0].message_version, 2u);
}

TEST_F(ZolvaEventDBMachineTest, BrokenLocalisationFileIsReportedAndTheBuiltinCatalogueServes) {
  // Three kinds of refusal: not JSON at all, a code given as text, and a type without a message.
  const std::vector<std::string> broken = {
      "{ broken",
      R"({"qv.raid.pd.created":{"code":"10007","severity":"info","messages":{"0":"x"}}})",
      R"({"qv.raid.pd.created":{"code":10007,"severity":"info","messages":{}}})",
  };
  for (const std::string& text : broken) {
    SCOPED_TRACE(text);
    write_l10n(text);
    LogCapture log;
    auto db = ZolvaEventDB::GetInstance();
    ASSERT_TRUE(db);
    EXPECT_EQ(db->event_json().size(), 74u);
    EXPECT_NE(log.text().find("error Parsing L10N json file failed: "), std::string::npos);
    std::vector<EventRecord> records;
    ASSERT_EQ(db->list_events(0, UINT32_MAX, 0, records), 0);
    // The one row is the notice of the refused file: type 0 with a severity of its own, here 20
    // for a warning.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].event_type, 0);
    EXPECT_EQ(records[0].severity, 20u);
    EXPECT_EQ(records[0].event_keys.at("component_id"), "l10n");
    EXPECT_NE(records[0].event_keys.at("detail").find("built-in catalogue"), std::string::npos);
    // The file is the administrator's: it stays as it was.
    std::ifstream in(w32::native_path(kL10nFilePath), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
    // The database file lives on into the next round, which expects exactly one row.
    db->purge_events(0, 0);
    // Without this the next GetInstance would return the same store and not read the new text.
    cleaner_.run();
  }
}

// The damaged store is renamed beside, never deleted, and a new one serves with a notice.
TEST_F(ZolvaEventDBMachineTest, DamagedStoreIsKeptAsideAndReplaced) {
  const fs::path file = w32::native_path(get_event_db_path());
  const fs::path conf = file.parent_path();
  struct Case {
    const char* name;
    std::function<void()> damage;
  };
  const std::vector<Case> cases = {
      {"garbage", [&] { std::ofstream(file, std::ios::binary) << std::string(4096, 'x'); }},
      {"truncated",
       [&] {
         // A real store is made first and closed by the cleaner, so that no connection has the
         // file open when it is cut to 100 bytes, the length of SQLite's file header.
         ASSERT_TRUE(ZolvaEventDB::GetInstance());
         cleaner_.run();
         fs::resize_file(file, 100);
       }},
      {"directory", [&] { fs::create_directory(file); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& e : fs::directory_iterator(conf)) {
      // rfind from position 0 tests for a prefix: the store, its journals and the copies kept from
      // the case before all go, so that one kept file can be expected below.
      if (e.path().filename().string().rfind("event.db", 0) == 0) fs::remove_all(e.path());
    }
    c.damage();
    // Kind and size are noted before GetInstance, since afterwards this path belongs to the new
    // store.
    const bool was_directory = fs::is_directory(file);
    const auto size = was_directory ? 0 : fs::file_size(file);
    LogCapture log;
    auto db = ZolvaEventDB::GetInstance();
    ASSERT_TRUE(db) << log.text();
    EXPECT_NE(log.text().find("is damaged; kept as "), std::string::npos) << log.text();
    std::vector<fs::path> kept;
    for (const auto& e : fs::directory_iterator(conf)) {
      if (e.path().filename().string().rfind("event.db.damaged-", 0) == 0) kept.push_back(e);
    }
    ASSERT_EQ(kept.size(), 1u);
    // Same kind, and for a file the same size: what was damaged has been renamed as it was, not
    // rewritten.
    EXPECT_EQ(fs::is_directory(kept[0]), was_directory);
    if (!was_directory) {
      EXPECT_EQ(fs::file_size(kept[0]), size);
    }
    std::vector<EventRecord> records;
    ASSERT_EQ(db->list_events(0, UINT32_MAX, 0, records), 0);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].severity, 20u);
    EXPECT_EQ(records[0].event_keys.at("component_id"), "event.db");
    // The notice names the kept file, so an administrator reading the events can find it.
    EXPECT_NE(records[0].event_keys.at("detail").find(kept[0].filename().string()),
              std::string::npos);
    ASSERT_EQ(db->add_event(20009, {{"dg_id", "0"}}), 0);
    // Both references must go before the next case deletes and damages the file: this one and the
    // process-wide one.
    db.reset();
    cleaner_.run();
  }
}

// A journal of the damaged store that cannot be moved with it: no new store is made beside
// it (it would take the journal's pages), and the journal stays where it was.
TEST_F(ZolvaEventDBMachineTest, DamagedStoreWhoseJournalCannotBeMovedGivesNoStore) {
  const fs::path file = w32::native_path(get_event_db_path());
  std::ofstream(file, std::ios::binary) << std::string(4096, 'x');
  // A directory: SQLite's own open of the damaged store cannot remove it, as it may a file.
  const fs::path journal = file.string() + "-wal";
  fs::create_directory(journal);
  simhost::Fault refuse;
  refuse.point = "MoveFileExA";
  // The pattern matches the journal's name and not the plain database name, so the database itself
  // can still be moved.
  refuse.match = "*event.db-wal*";
  refuse.error = 5;  // ERROR_ACCESS_DENIED
  refuse.count = -1;
  simhost::add_fault(simhost::Machine::current()->state(), refuse);
  LogCapture log;
  EXPECT_FALSE(ZolvaEventDB::GetInstance());
  EXPECT_NE(log.text().find("Failed to set the damaged event database's "), std::string::npos)
      << log.text();
  // The database had been moved aside before the journal was refused, and no new file was made in
  // its place.
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(fs::is_directory(journal));
  simhost::clear_faults(simhost::Machine::current()->state(), "");
}

TEST_F(ZolvaEventDBMachineTest, NoMachineGivesNoStoreAndLaterCallsRetry) {
  ::setenv("ZOLVA_SIMHOST", (root_ / "absent").c_str(), 1);
  // A failed opening is not remembered: the next call starts afresh and succeeds once the variable
  // names the real machine again.
  EXPECT_FALSE(ZolvaEventDB::GetInstance());
  ::setenv("ZOLVA_SIMHOST", root_.c_str(), 1);
  EXPECT_TRUE(ZolvaEventDB::GetInstance());
}

}  // namespace
}  // namespace zolva
