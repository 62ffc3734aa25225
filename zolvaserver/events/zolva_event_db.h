#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "zolvaserver/events/event_catalogue.h"
#include "zolvaserver/platform/error_domain.h"

struct sqlite3;

namespace zolva {

// The event store's table; the name is fixed for the life of the process.
inline constexpr char kEventTableName[] = "events_v2";

// The code of `qv.raid.legacy`: the rows copied from the old table, whose keys are
// "component_type", "component_id" and "detail" (the message itself; clients show it).
inline constexpr uint64_t kLegacyEventCode = 0;

// One listed row of the event store.
struct EventRecord {
  uint64_t id = 0;
  uint64_t epoch = 0;  // seconds since 1970-01-01 UTC
  uint32_t severity = 0;
  uint64_t message_version = 0;
  int64_t event_type = 0;                         // the event code
  std::map<std::string, std::string> event_keys;  // placeholder values, as stored
};

class ZolvaEventDB;

// One event held back: the store it is for (it may be gone by the time the event is recorded,
// which then drops it), its code and its placeholder values.
struct HeldEvent {
  std::weak_ptr<ZolvaEventDB> store;
  uint64_t code = 0;
  std::map<std::string, std::string> keys;
};

// Events held back on one thread and handed over (HeldEvents::release), so that another thread
// decides: record() records them, in order, on the thread that calls it (a hold active there
// holds them again); a list that goes unrecorded drops them, log lines included.
class HeldEventList {
 public:
  HeldEventList() = default;
  HeldEventList(HeldEventList&&) = default;
  HeldEventList& operator=(HeldEventList&&) = default;
  HeldEventList(const HeldEventList&) = delete;
  HeldEventList& operator=(const HeldEventList&) = delete;
  void record();
  bool empty() const { return events_.empty(); }

 private:
  friend class HeldEvents;
  std::vector<HeldEvent> events_;
};

// Holds back the events this thread records through add_event while it lives: commit()
// records them, in order; release() ends the hold and hands them over unrecorded; when it goes
// without either they are dropped, log lines included, so that a change undone leaves no trace
// of what never happened. Events of other threads are not held. A hold made while one is
// active holds nothing of its own (the outer one decides: its commit and release do nothing).
class HeldEvents {
 public:
  HeldEvents();
  ~HeldEvents();
  HeldEvents(const HeldEvents&) = delete;
  HeldEvents& operator=(const HeldEvents&) = delete;
  void commit();
  HeldEventList release();

 private:
  bool outer_ = false;
};

// The persistent event log: one SQLite connection to conf\event.db, table events_v2, and
// the event catalogue in memory. Takes no lock of its own: SQLite's serialized mode orders
// the calls on its one connection, and each call is its own transaction (held events
// recorded together are one). The catalogue is
// fixed for the life of the object and only read.
//
// Failures are negated SQLite result codes (SqliteResult), and kUnknownEventCode for a code
// absent from the catalogue. Every failure is logged here; recorders go on regardless.
class ZolvaEventDB : public std::enable_shared_from_this<ZolvaEventDB> {
 public:
  // add_event's result for a code absent from the catalogue: -2, nothing to do (the number a
  // negated SQLITE_INTERNAL would have too, which only a fault inside SQLite itself gives).
  static constexpr SqliteResult kUnknownEventCode = -2;

  // The process-wide store, created on first use under the single-instance lock; an empty
  // pointer when it cannot be opened (the next call tries again from the start).
  static std::shared_ptr<ZolvaEventDB> GetInstance();
  // Drops the process-wide reference (registered on the process ShutdownCleaner).
  static void reset_instance();

  // Opens a store on the SQLite file `db_file` (a Linux path) and the catalogue at
  // `l10n_path` (a Windows path), without publishing it. Empty when it cannot be opened;
  // `damaged` (when given) then says whether the file itself is no usable database (not a
  // database, corrupt, or not a file), so that a new one may take its place. A localisation
  // file that is refused is recorded as a warning notice of the new store.
  static std::shared_ptr<ZolvaEventDB> open(const std::string& db_file,
                                            const std::string& l10n_path = kL10nFilePath,
                                            bool* damaged = nullptr);

  // Creates events_v2 and copies a legacy "events" table into it, all in one
  // transaction: a migration that fails leaves no events_v2 behind, so the next open
  // tries again. 0, or -1 on failure.
  static int create_table(sqlite3* db);

  ~ZolvaEventDB();
  ZolvaEventDB(const ZolvaEventDB&) = delete;
  ZolvaEventDB& operator=(const ZolvaEventDB&) = delete;

  // Records event `code` with its placeholder values, writing its rendered message to the
  // log at the level of its severity. 0, kUnknownEventCode, or the negated SQLite code.
  SqliteResult add_event(uint64_t code, const std::map<std::string, std::string>& keys);

  // Records a notice of the service about itself: a row of event code 0 (the type whose rows
  // carry their own severity, as migrated rows do) with the keys component_type "service",
  // component_id and detail; the detail goes to the log at the level of `severity`.
  SqliteResult add_notice(int32_t severity, const std::string& component_id,
                          const std::string& detail);

  // Records held events of this store, in order, as add_event does, in one transaction that
  // no other caller's statement enters: one write to the disk for all of them, not one each.
  // A row that cannot be inserted is logged and left out; a transaction that cannot be
  // committed is logged and loses its rows.
  void add_held_events(const std::vector<HeldEvent>& events);

  // Rows with severity >= min_severity and start <= epoch <= end, in ascending id. `out`
  // is emptied first; on failure it keeps the rows read before it.
  SqliteResult list_events(uint64_t start, uint64_t end, int32_t min_severity,
                           std::vector<EventRecord>& out);

  // The code of the newest row whose code is one of `codes` and whose key `key` has the text
  // `value` (the last thing recorded about that object); -1 when there is none or it cannot
  // be read (logged).
  int64_t last_event_code(const std::vector<uint64_t>& codes, const std::string& key,
                          const std::string& value);

  // The number of rows, or the negated SQLite code.
  SqliteResult count_events();

  // With epoch > 0 deletes the rows older than epoch; then keeps the newest `entries` rows
  // (by epoch, then id; a negative count means 1000; 0 deletes every row).
  SqliteResult purge_events(int64_t epoch, int32_t entries);

  const std::map<uint64_t, EventType>& event_types() const { return event_types_; }
  const std::map<std::string, zvapi::EventJsonEntity>& event_json() const { return event_json_; }

 private:
  ZolvaEventDB(sqlite3* db, std::map<uint64_t, EventType> event_types,
               std::map<std::string, zvapi::EventJsonEntity> event_json);

  SqliteResult exec(const std::string& sql, const char* failure_format);
  // Inserts one row; 0 or the negated SQLite code (logged).
  SqliteResult insert_row(int32_t severity, uint64_t version, uint64_t code,
                          const std::string& keys_text);

  sqlite3* db_;
  const std::map<uint64_t, EventType> event_types_;
  const std::map<std::string, zvapi::EventJsonEntity> event_json_;
};

}  // namespace zolva
