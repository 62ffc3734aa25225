#include "zolvaserver/events/zolva_event_db.h"

#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>

#include "w32/w32.h"
#include "zolvaserver/base/mutex.h"
#include "zolvaserver/base/process_cleaner.h"
#include "zolvaserver/events/render_message.h"
#include "zolvaserver/platform/files.h"
#include "zolvaserver/platform/paths.h"

namespace zolva {

namespace {

using nlohmann::json;

const std::string kTable = kEventTableName;

// The process-wide reference. Creation is serialised by the single-instance lock; the
// pointer itself is read and written under this leaf mutex, so the end-of-process reset
// (run under the process cleaner's mutex) never waits for the single-instance lock.
Mutex instance_mutex;
std::shared_ptr<ZolvaEventDB> instance ABSL_GUARDED_BY(instance_mutex);

// A text escaped as one JSON string; text that is not UTF-8 is replaced, not thrown on.
std::string json_string(const char* text) {
  return json(std::string(text != nullptr ? text : ""))
      .dump(-1, ' ', false, json::error_handler_t::replace);
}

// Row callback of the count queries: the first column with atoi (NULL reads as 0).
int atoi_callback(void* out, int argc, char** argv, char** /*names*/) {
  *static_cast<int*>(out) = argc > 0 && argv[0] != nullptr ? std::atoi(argv[0]) : 0;
  return 0;
}

int strtol_callback(void* out, int argc, char** argv, char** /*names*/) {
  *static_cast<int*>(out) =
      argc > 0 && argv[0] != nullptr ? static_cast<int>(std::strtol(argv[0], nullptr, 10)) : 0;
  return 0;
}

// Runs `sql` without a callback; the error text is handed back and must be freed.
int run(sqlite3* db, const char* sql, char** error) {
  return sqlite3_exec(db, sql, nullptr, nullptr, error);
}

const char* text_of(const char* error) {
  return error != nullptr ? error : "unknown error";
}

// A result that says the file itself is no usable database (rather than a passing failure).
bool is_damage(int rc) {
  const int primary = rc & 0xFF;
  return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT || primary == SQLITE_CANTOPEN;
}

void log_at(int32_t severity, const std::string& text) {
  switch (severity) {
    case 10:
      spdlog::info("{}", text);
      break;
    case 20:
      spdlog::warn("{}", text);
      break;
    case 30:
    case 40:
    case 50:
      spdlog::error("{}", text);
      break;
    default:
      spdlog::debug("{}", text);
      break;
  }
}

// Sets a damaged store aside with its journal files (which belong to it and must not be
// replayed into the new one). False when the store or a journal file that exists could not
// be moved: a new store beside the old journal would take its pages.
bool set_store_aside(const std::string& path, std::string& kept_as) {
  if (WinResult r = set_file_aside(path, kept_as); r != 0) {
    spdlog::error("Failed to set the damaged event database {} aside: {}", path, -r.value());
    return false;
  }
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    std::string ignored;
    const WinResult r = set_file_aside(path + suffix, ignored);
    if (r != 0 && r != -static_cast<int>(w32::ERROR_FILE_NOT_FOUND)) {
      spdlog::error("Failed to set the damaged event database's {} aside: {}", path + suffix,
                    -r.value());
      return false;
    }
  }
  return true;
}

void rollback(sqlite3* db) {
  sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
}

// ---- migration of the legacy table --------------------------------------------------

struct Migration {
  sqlite3* db;
  sqlite3_stmt* insert;
};

// Binds a legacy number column: its text as SQLite gives it (the INTEGER column affinity
// stores a number as a number), NULL as 0.
void bind_legacy_number(sqlite3_stmt* stmt, int index, const char* text) {
  if (text == nullptr)
    sqlite3_bind_int(stmt, index, 0);
  else
    sqlite3_bind_text(stmt, index, text, -1, SQLITE_TRANSIENT);
}

// Once per legacy row: epoch, severity, component_type, component_id, detail. A non-zero
// result aborts the select. No exception may leave: SQLite's frames are C.
int migrate_row(void* context, int argc, char** argv, char** /*names*/) noexcept {
  auto* migration = static_cast<Migration*>(context);
  try {
    const auto column = [&](int i) -> const char* { return i < argc ? argv[i] : nullptr; };
    const std::string keys = "{\"component_type\": " + json_string(column(2)) +
                             ", \"component_id\": " + json_string(column(3)) +
                             ", \"detail\": " + json_string(column(4)) + "}";
    sqlite3_stmt* stmt = migration->insert;
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    bind_legacy_number(stmt, 1, column(0));
    bind_legacy_number(stmt, 2, column(1));
    sqlite3_bind_text(stmt, 3, keys.data(), static_cast<int>(keys.size()), SQLITE_TRANSIENT);
    const int rc = sqlite3_step(stmt);
    if (rc != SQLITE_DONE) {
      spdlog::error("Failed to migrate event: {}", sqlite3_errmsg(migration->db));
      return -rc;
    }
    return 0;
  } catch (const std::exception& e) {
    spdlog::error("Failed to migrate event: {}", e.what());
    return 1;
  } catch (...) {
    return 1;
  }
}

int migrate_legacy_rows(sqlite3* db) {
  spdlog::info("Migrating data from table events ...");
  const std::string insert_sql = "INSERT INTO " + kTable +
                                 " (epoch, severity, message_version, event_type, event_keys) "
                                 "VALUES (?, ?, 0, 0, ?);";
  Migration migration{db, nullptr};
  if (sqlite3_prepare_v2(db, insert_sql.c_str(), -1, &migration.insert, nullptr) != SQLITE_OK) {
    spdlog::error("Failed to migrate data: {}", sqlite3_errmsg(db));
    return -1;
  }
  char* error = nullptr;
  int rc =
      sqlite3_exec(db, "SELECT epoch, severity, component_type, component_id, detail FROM events;",
                   migrate_row, &migration, &error);
  sqlite3_finalize(migration.insert);
  if (rc == SQLITE_OK) rc = run(db, "COMMIT;", &error);
  if (rc != SQLITE_OK) {
    spdlog::error("Failed to migrate data: {}", text_of(error));
    sqlite3_free(error);
    return -1;
  }
  spdlog::info("Migration completed");
  return 0;
}

// ---- listing ------------------------------------------------------------------------

uint64_t to_u64(const char* text) {
  return text != nullptr ? std::strtoull(text, nullptr, 10) : 0;
}

// Row callback of list_events (columns id, epoch, severity, message_version, event_type,
// event_keys). Values come back exactly as stored: a JSON string member gives its text.
int list_row(void* context, int argc, char** argv, char** /*names*/) noexcept {
  auto* out = static_cast<std::vector<EventRecord>*>(context);
  try {
    const auto column = [&](int i) -> const char* { return i < argc ? argv[i] : nullptr; };
    EventRecord record;
    record.id = to_u64(column(0));
    record.epoch = to_u64(column(1));
    record.severity = static_cast<uint32_t>(std::strtoul(column(2) ? column(2) : "0", nullptr, 10));
    record.message_version =
        static_cast<uint32_t>(std::strtoul(column(3) ? column(3) : "0", nullptr, 10));
    record.event_type = static_cast<int32_t>(std::strtol(column(4) ? column(4) : "0", nullptr, 10));
    const json keys = column(5) != nullptr ? json::parse(column(5)) : json::object();
    if (!keys.is_object()) {
      spdlog::error("Parse event keys failed: {}", "not a JSON object");
      return -1;
    }
    for (const auto& [name, value] : keys.items()) {
      record.event_keys.emplace(
          name, value.is_string() ? value.get<std::string>()
                                  : value.dump(-1, ' ', false, json::error_handler_t::replace));
    }
    out->push_back(std::move(record));
    return 0;
  } catch (const std::exception& e) {
    spdlog::error("Parse event keys failed: {}", e.what());
    return -1;
  } catch (...) {
    return -1;
  }
}

}  // namespace

// ---- creation -----------------------------------------------------------------------

ZolvaEventDB::ZolvaEventDB(sqlite3* db, std::map<uint64_t, EventType> event_types,
                           std::map<std::string, zvapi::EventJsonEntity> event_json)
    : db_(db), event_types_(std::move(event_types)), event_json_(std::move(event_json)) {}

ZolvaEventDB::~ZolvaEventDB() {
  if (db_ != nullptr) sqlite3_close(db_);
}

std::shared_ptr<ZolvaEventDB> ZolvaEventDB::GetInstance() {
  std::lock_guard<std::recursive_mutex> creating(single_instance_lock());
  {
    MutexLock lock(instance_mutex);
    if (instance) return instance;
  }
  const std::string path = get_event_db_path();
  const std::string db_file = w32::native_path(path);
  if (db_file.empty()) {
    // No file to open (no machine): SQLite would otherwise open a temporary database.
    spdlog::error("Failed to open event database: {}", SQLITE_CANTOPEN);
    return nullptr;
  }
  bool damaged = false;
  std::shared_ptr<ZolvaEventDB> created;
  // A pipe or a device at the store's name would hold SQLite's open or reads: damaged.
  if (const WinResult kind = check_regular_native_file(db_file, UINT64_MAX);
      kind != 0 && kind != -static_cast<int>(w32::ERROR_FILE_NOT_FOUND)) {
    spdlog::error("Event database {} is not a regular file ({})", path, -kind.value());
    damaged = true;
  } else {
    created = open(db_file, kL10nFilePath, &damaged);
  }
  // The store is a log: a damaged one is kept beside under a new name and a new one serves,
  // so that the service does not stay down for it.
  std::string kept_as;
  if (!created && damaged && set_store_aside(path, kept_as)) {
    spdlog::error("Event database {} is damaged; kept as {}, a new one is created", path, kept_as);
    created = open(db_file, kL10nFilePath);
    if (created) {
      created->add_notice(20, "event.db",
                          "The event database was damaged and has been replaced; the old "
                          "file is kept as " +
                              kept_as);
    }
  }
  if (!created) return nullptr;
  // Events name drives by serial number and NQN: administrators only read the store (SQLite
  // gives its journal the store's permissions).
  if (WinResult rc = restrict_to_administrators(path); rc != 0)
    spdlog::warn("Cannot restrict the event database to administrators: {}", -rc.value());
  {
    MutexLock lock(instance_mutex);
    instance = created;
  }
  add_to_process_cleaner(&ZolvaEventDB::reset_instance);
  return created;
}

void ZolvaEventDB::reset_instance() {
  std::shared_ptr<ZolvaEventDB> dropped;
  {
    MutexLock lock(instance_mutex);
    dropped.swap(instance);
  }
  // The store closes here if this was the last holder, outside instance_mutex.
}

std::shared_ptr<ZolvaEventDB> ZolvaEventDB::open(const std::string& db_file,
                                                 const std::string& l10n_path, bool* damaged) {
  bool ignored = false;
  if (damaged == nullptr) damaged = &ignored;
  *damaged = false;
  sqlite3* db = nullptr;
  const int rc = sqlite3_open(db_file.c_str(), &db);
  if (rc != SQLITE_OK) {
    *damaged = is_damage(rc);
    spdlog::error("Failed to open event database: {}", rc);
    sqlite3_close(db);
    return nullptr;
  }

  int tables = 0;
  char* error = nullptr;
  const std::string check =
      "SELECT count(*) FROM sqlite_master WHERE type='table' AND name='" + kTable + "';";
  if (const int check_rc = sqlite3_exec(db, check.c_str(), atoi_callback, &tables, &error);
      check_rc != SQLITE_OK) {
    *damaged = is_damage(check_rc);
    spdlog::error("Table check failed: {}", text_of(error));
    sqlite3_free(error);
    sqlite3_close(db);
    return nullptr;
  }
  if (tables == 0 && create_table(db) < 0) {
    sqlite3_close(db);
    return nullptr;
  }

  EventCatalogue catalogue;
  if (!load_event_catalogue(catalogue, l10n_path)) {
    sqlite3_close(db);
    return nullptr;
  }
  const std::string l10n_fault = catalogue.file_fault;
  std::shared_ptr<ZolvaEventDB> store(
      new ZolvaEventDB(db, std::move(catalogue.event_types), std::move(catalogue.event_json)));
  if (!l10n_fault.empty()) {
    store->add_notice(20, "l10n",
                      "The localisation file " + l10n_path +
                          " is damaged and not used; the built-in catalogue serves: " + l10n_fault);
  }
  return store;
}

int ZolvaEventDB::create_table(sqlite3* db) {
  spdlog::info("Creating new {} table ...", kTable);
  char* error = nullptr;
  const std::string create =
      "CREATE TABLE IF NOT EXISTS " + kTable +
      " (  id          INTEGER PRIMARY KEY AUTOINCREMENT,  epoch       INTEGER UNSIGNED NOT "
      "NULL,  severity    INTEGER UNSIGNED NOT NULL,  message_version     INTEGER UNSIGNED NOT "
      "NULL,  event_type  INTEGER UNSIGNED NOT NULL,  event_keys  TEXT);";
  // Creation and migration are one transaction: if any of it fails, events_v2 does not
  // exist afterwards and the next start tries the whole of it again.
  if (run(db, "BEGIN IMMEDIATE;", &error) != SQLITE_OK ||
      run(db, create.c_str(), &error) != SQLITE_OK) {
    spdlog::error("Failed to create events_v2 table: {}", text_of(error));
    sqlite3_free(error);
    rollback(db);
    return -1;
  }
  spdlog::info("Created new {} table", kTable);

  int legacy = 0;
  if (sqlite3_exec(db, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name='events';",
                   atoi_callback, &legacy, &error) != SQLITE_OK) {
    spdlog::error("Failed to check the existence of 'events' table: {}", text_of(error));
    sqlite3_free(error);
    rollback(db);
    return -1;
  }
  if (legacy == 0) {
    spdlog::debug("No legacy table 'events' found");
    if (run(db, "COMMIT;", &error) != SQLITE_OK) {
      spdlog::error("Failed to create events_v2 table: {}", text_of(error));
      sqlite3_free(error);
      rollback(db);
      return -1;
    }
    return 0;
  }
  if (migrate_legacy_rows(db) < 0) {
    rollback(db);
    return -1;
  }
  return 0;
}

// ---- operations ---------------------------------------------------------------------

SqliteResult ZolvaEventDB::exec(const std::string& sql, const char* failure_format) {
  char* error = nullptr;
  const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error);
  if (rc != SQLITE_OK) {
    spdlog::error(fmt::runtime(failure_format), text_of(error));
    sqlite3_free(error);
    return -rc;
  }
  return 0;
}

namespace {

// The events held on this thread; `active` while a HeldEvents lives.
struct EventHold {
  bool active = false;
  std::vector<HeldEvent> events;
};

thread_local EventHold event_hold;

}  // namespace

HeldEvents::HeldEvents() : outer_(!event_hold.active) {
  if (outer_) {
    event_hold.active = true;
    event_hold.events.clear();
  }
}

HeldEvents::~HeldEvents() {
  if (!outer_) return;
  event_hold.active = false;
  event_hold.events.clear();
}

void HeldEvents::commit() {
  release().record();
}

HeldEventList HeldEvents::release() {
  HeldEventList list;
  if (!outer_ || !event_hold.active) return list;
  event_hold.active = false;
  list.events_.swap(event_hold.events);
  return list;
}

void HeldEventList::record() {
  std::vector<HeldEvent> events;
  events.swap(events_);
  // Each run of events of one store (in practice all of them) is one transaction.
  for (size_t begin = 0; begin < events.size();) {
    size_t end = begin + 1;
    while (end < events.size() && !events[end].store.owner_before(events[begin].store) &&
           !events[begin].store.owner_before(events[end].store)) {
      ++end;
    }
    if (std::shared_ptr<ZolvaEventDB> store = events[begin].store.lock()) {
      store->add_held_events({events.begin() + static_cast<std::ptrdiff_t>(begin),
                              events.begin() + static_cast<std::ptrdiff_t>(end)});
    }
    begin = end;
  }
}

SqliteResult ZolvaEventDB::add_event(uint64_t code,
                                     const std::map<std::string, std::string>& keys) {
  if (event_hold.active && event_types_.count(code) != 0) {
    event_hold.events.push_back({weak_from_this(), code, keys});
    return 0;
  }
  json object = json::object();
  for (const auto& [name, value] : keys) object[name] = value;

  const auto type = event_types_.find(code);
  if (type == event_types_.end()) {
    spdlog::error("Event type {} not found. Event will NOT be logged.", code);
    return kUnknownEventCode;
  }
  // A type without text (the legacy type, whose rows carry their own detail) writes no empty
  // line: whoever records such a row has logged its detail already.
  const std::string message = render_message(type->second.message, keys);
  if (!message.empty()) log_at(type->second.severity, message);
  // Compact, members in byte order of their names, UTF-8 kept; invalid UTF-8 replaced.
  return insert_row(type->second.severity, type->second.version, code,
                    object.dump(-1, ' ', false, json::error_handler_t::replace));
}

void ZolvaEventDB::add_held_events(const std::vector<HeldEvent>& events) {
  // The connection's mutex (recursive) keeps every other caller's statement out of the
  // transaction until it ends.
  sqlite3_mutex* mutex = sqlite3_db_mutex(db_);
  sqlite3_mutex_enter(mutex);
  const bool together = events.size() > 1 && sqlite3_get_autocommit(db_) != 0 &&
                        exec("BEGIN;", "Failed to insert event: {}") == 0;
  for (const HeldEvent& e : events) add_event(e.code, e.keys);
  if (together && exec("COMMIT;", "Failed to insert event: {}") != 0) {
    sqlite3_exec(db_, "ROLLBACK;", nullptr, nullptr, nullptr);
  }
  sqlite3_mutex_leave(mutex);
}

SqliteResult ZolvaEventDB::add_notice(int32_t severity, const std::string& component_id,
                                      const std::string& detail) {
  log_at(severity, detail);
  const json object = {
      {"component_type", "service"}, {"component_id", component_id}, {"detail", detail}};
  return insert_row(severity, 0, kLegacyEventCode,
                    object.dump(-1, ' ', false, json::error_handler_t::replace));
}

SqliteResult ZolvaEventDB::insert_row(int32_t severity, uint64_t version, uint64_t code,
                                      const std::string& keys_text) {
  const std::time_t now = std::time(nullptr);
  static const std::string insert_sql = "INSERT INTO " + kTable +
                                        " (epoch, severity, message_version, event_type, "
                                        "event_keys)VALUES (?, ?, ?, ?, ?);";
  // The connection's mutex keeps the error text ours until it is logged.
  sqlite3_mutex* mutex = sqlite3_db_mutex(db_);
  sqlite3_mutex_enter(mutex);
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, insert_sql.c_str(), -1, &stmt, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_bind_int64(stmt, 1, static_cast<sqlite3_int64>(now));
    sqlite3_bind_int(stmt, 2, severity);
    sqlite3_bind_int64(stmt, 3, static_cast<sqlite3_int64>(version));
    sqlite3_bind_int64(stmt, 4, static_cast<sqlite3_int64>(code));
    sqlite3_bind_text(stmt, 5, keys_text.data(), static_cast<int>(keys_text.size()), SQLITE_STATIC);
    rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) rc = SQLITE_OK;
  }
  if (rc != SQLITE_OK) spdlog::error("Failed to insert event: {}", sqlite3_errmsg(db_));
  sqlite3_finalize(stmt);
  sqlite3_mutex_leave(mutex);
  return rc == SQLITE_OK ? 0 : -rc;
}

SqliteResult ZolvaEventDB::list_events(uint64_t start, uint64_t end, int32_t min_severity,
                                       std::vector<EventRecord>& out) {
  const std::string sql =
      "SELECT * FROM " + kTable + " WHERE severity >= " + std::to_string(min_severity) +
      " AND epoch BETWEEN " + std::to_string(start) + " AND " + std::to_string(end) + ";";
  out.clear();
  char* error = nullptr;
  const int rc = sqlite3_exec(db_, sql.c_str(), list_row, &out, &error);
  if (rc != SQLITE_OK) {
    spdlog::error("Failed to list events: {}", text_of(error));
    sqlite3_free(error);
    return -rc;
  }
  return 0;
}

int64_t ZolvaEventDB::last_event_code(const std::vector<uint64_t>& codes, const std::string& key,
                                      const std::string& value) {
  if (codes.empty()) return -1;
  std::string in;
  for (uint64_t code : codes) in += (in.empty() ? "" : ",") + std::to_string(code);
  // The key's name is a JSON path: only names of letters, digits and '_' are taken.
  for (char c : key)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return -1;
  const std::string sql = "SELECT event_type FROM " + kTable + " WHERE event_type IN (" + in +
                          ") AND json_extract(event_keys, '$." + key +
                          "') = ? ORDER BY id DESC LIMIT 1;";
  sqlite3_stmt* stmt = nullptr;
  int64_t code = -1;
  int rc = sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_bind_text(stmt, 1, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
    rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) code = sqlite3_column_int64(stmt, 0);
  }
  if (rc != SQLITE_ROW && rc != SQLITE_DONE)
    spdlog::error("Failed to read the last event: {}", sqlite3_errmsg(db_));
  sqlite3_finalize(stmt);
  return code;
}

SqliteResult ZolvaEventDB::count_events() {
  int count = 0;
  char* error = nullptr;
  const std::string sql = "SELECT COUNT(*) FROM " + kTable + ";";
  const int rc = sqlite3_exec(db_, sql.c_str(), strtol_callback, &count, &error);
  if (rc != SQLITE_OK) {
    spdlog::error("{}", text_of(error));
    sqlite3_free(error);
    return -rc;
  }
  return count;
}

SqliteResult ZolvaEventDB::purge_events(int64_t epoch, int32_t entries) {
  const int32_t keep = entries >= 0 ? entries : 1000;
  if (epoch > 0) {
    const SqliteResult rc =
        exec("DELETE FROM " + kTable + " WHERE epoch < " + std::to_string(epoch) + ";",
             "Failed to purge events: {}");
    if (rc != 0) return rc;
  }
  if (keep > 0) {
    return exec("DELETE FROM " + kTable + " WHERE id NOT IN (SELECT id FROM " + kTable +
                    " ORDER BY epoch DESC, id DESC LIMIT " + std::to_string(keep) + ")" + ";",
                "Failed to purge events: {}");
  }
  return exec("DELETE FROM " + kTable + ";", "Failed to purge events: {}");
}

}  // namespace zolva
