// Event store timings: listing 1,000 events with their messages rendered, trimming 10,000
// events to the newest 1,000, and one add_event next to a bare sqlite3_exec insert on the
// same kind of file. Run bin/zolva_events_bench (not part of ctest). The database files
// lie in ZOLVA_BENCH_DIR, else the system's temporary folder.

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "zolvaserver/events/render_message.h"
#include "zolvaserver/events/zolva_event_db.h"

namespace zolva {
namespace {

namespace fs = std::filesystem;

fs::path bench_dir() {
  const char* dir = std::getenv("ZOLVA_BENCH_DIR");
  fs::path base = dir != nullptr && dir[0] != 0 ? fs::path(dir) : fs::temp_directory_path();
  fs::path path = base / ("zolva_events_bench_" + std::to_string(::getpid()));
  fs::create_directories(path);
  return path;
}

// A fresh store file at `name` in the bench folder.
std::shared_ptr<ZolvaEventDB> fresh_store(const std::string& name) {
  const fs::path file = bench_dir() / name;
  fs::remove(file);
  return ZolvaEventDB::open(file.string(), "C:/no/l10n.json");
}

// Fills rows through a connection of its own in one transaction (arranging, not measured).
void fill(const std::string& file, int rows) {
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO events_v2 (epoch, severity, message_version, event_type, "
                     "event_keys) VALUES (?, 20, 0, 10002, ?);",
                     -1, &stmt, nullptr);
  for (int i = 0; i < rows; ++i) {
    const std::string keys = "{\"pd_id\":\"" + std::to_string(i % 32) + "\",\"st_old\":\"online\"}";
    sqlite3_bind_int64(stmt, 1, 1700000000 + i / 3);
    sqlite3_bind_text(stmt, 2, keys.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(stmt);
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

void BM_ListAndRender1000(benchmark::State& state) {
  auto store = fresh_store("list.db");
  fill((bench_dir() / "list.db").string(), 1000);
  std::vector<EventRecord> records;
  for (auto _ : state) {
    store->list_events(0, UINT32_MAX, 0, records);
    size_t length = 0;
    for (const EventRecord& record : records) {
      const auto type = store->event_types().find(static_cast<uint64_t>(record.event_type));
      if (type != store->event_types().end())
        length += render_message(type->second.message, record.event_keys).size();
    }
    benchmark::DoNotOptimize(length);
  }
  state.counters["events"] = static_cast<double>(records.size());
}
BENCHMARK(BM_ListAndRender1000)->Unit(benchmark::kMillisecond);

void BM_Trim10000To1000(benchmark::State& state) {
  auto store = fresh_store("trim.db");
  const std::string file = (bench_dir() / "trim.db").string();
  for (auto _ : state) {
    state.PauseTiming();
    store->purge_events(0, 0);
    fill(file, 10000);
    state.ResumeTiming();
    store->purge_events(0, 1000);
  }
  state.counters["left"] = store->count_events().value();
}
BENCHMARK(BM_Trim10000To1000)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_AddEvent(benchmark::State& state) {
  auto store = fresh_store("add.db");
  const std::map<std::string, std::string> keys = {{"pd_id", "3"}, {"st_old", "online"}};
  for (auto _ : state) store->add_event(10002, keys);
}
BENCHMARK(BM_AddEvent)->Unit(benchmark::kMicrosecond);

// The floor: the same row inserted by sqlite3_exec in autocommit, nothing else.
void BM_BareExecInsert(benchmark::State& state) {
  fresh_store("bare.db");  // same table, same file kind
  sqlite3* db = nullptr;
  sqlite3_open((bench_dir() / "bare.db").string().c_str(), &db);
  const char* sql =
      "INSERT INTO events_v2 (epoch, severity, message_version, event_type, event_keys)VALUES "
      "(1700000000, 20, 0, 10002, '{\"pd_id\":\"3\",\"st_old\":\"online\"}');";
  for (auto _ : state) sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  sqlite3_close(db);
}
BENCHMARK(BM_BareExecInsert)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zolva

int main(int argc, char** argv) {
  spdlog::set_level(spdlog::level::off);  // add_event logs every message
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(zolva::bench_dir());
  return 0;
}
