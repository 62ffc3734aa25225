// journal.jsonl: one JSON line per device-level call of every process using the machine,
// the oracle tests read. A line: {"time": "...Z", "pid": N, "call": "...", "args": {...},
// "result": {...}} and, for a request the simulated side refused as malformed,
// "violation": "why". Request bytes are given in hex (to_hex). The file is bounded: once it
// holds `rotate_at` bytes (64 MiB unless given) the next writer renames it to
// journal.1.jsonl (replacing the one before) and starts a new journal.jsonl, so a machine in
// daily use keeps at most twice that. Readers read journal.jsonl: what a test awaits is in it
// unless the test itself wrote 64 MiB of calls.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace simhost {

// The text of a journal line in the making: on the stack up to its inline size (a line of the
// driver's map requests is some 300 bytes), on the heap beyond.
using JournalText = fmt::basic_memory_buffer<char, 1024>;

class Journal {
 public:
  static constexpr uint64_t kRotateAt = 64ull << 20;
  explicit Journal(std::string path, uint64_t rotate_at = kRotateAt)
      : path_(std::move(path)), rotate_at_(rotate_at) {}
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Appends one line with a single write(O_APPEND), so lines of concurrent processes never mix.
  // The descriptor stays open between lines; the file is opened again when it no longer has a
  // name (removed, replaced, a new machine in the folder) or is full (another writer may have
  // rotated it); one moved away by hand under another name gets the lines until it is full.
  // A truncation by another
  // process needs nothing: O_APPEND writes at the current end.
  // Never throws; a journal that cannot be written is skipped.
  void record(std::string_view call, const nlohmann::json& args,
              const nlohmann::json& result) const;
  void record_violation(std::string_view call, const nlohmann::json& args,
                        const nlohmann::json& result, std::string_view why) const;
  // The same line with `args` given as the JSON text of an object, written by the caller
  // (members in key order, valid UTF-8, no blanks): for the driver, which journals thousands
  // of calls at every start of the service. `why` non-null makes it a violation line.
  void record_text(std::string_view call, std::string_view args_json, const nlohmann::json& result,
                   const std::string_view* why = nullptr) const;
  // The same with `result` given as JSON text too, written as `args_json` is.
  void record_line(std::string_view call, std::string_view args_json, std::string_view result_json,
                   const std::string_view* why = nullptr) const;

  // Every line in order (lines that do not parse are skipped).
  std::vector<nlohmann::json> read_all() const;
  // The lines of one call in order, only those whose text holds `containing` when it is not
  // empty (a quick filter: the caller checks the parsed line). Other lines are not parsed.
  std::vector<nlohmann::json> read_calls(std::string_view call,
                                         std::string_view containing = {}) const;
  const std::string& path() const { return path_; }
  // Where a full journal goes: "journal.1.jsonl" beside "journal.jsonl".
  std::string rotated_path() const;

 private:
  // Writes one whole line with one write on descriptor().
  void write_line(const JournalText& text) const;
  // The open descriptor of path_ (opened or reopened as needed), -1 when it cannot be opened.
  std::shared_ptr<const int> descriptor() const;

  // Renames the file at path_ to rotated_path() when it still holds `rotate_at_` bytes or more,
  // under an exclusive flock of that file, so that of several writers that see it full only
  // the first renames it.
  void rotate() const;

  std::string path_;
  uint64_t rotate_at_;
  mutable std::mutex mutex_;
  mutable std::shared_ptr<const int> fd_;  // closes the descriptor when the last user drops it
  mutable uint64_t dev_ = 0, ino_ = 0;
};

// Appends v as v.dump(-1, ' ', false, error_handler_t::replace) writes it. Containers, ASCII
// texts, integers and booleans (the journal's hex, paths, names and numbers) are written
// without the generic serializer, which costs most of a line in a sanitizer build.
void append_compact_json(std::string& out, const nlohmann::json& v);
void append_compact_json(JournalText& out, const nlohmann::json& v);
// Appends s as the compact dump writes the JSON string s.
void append_json_string(JournalText& out, std::string_view s);

std::string to_hex(const void* data, size_t size);
// Appends the to_hex text of the bytes.
void append_hex(std::string& out, const void* data, size_t size);
void append_hex(JournalText& out, const void* data, size_t size);
// Throws std::invalid_argument on odd length or a non-hex digit; blanks are ignored.
std::vector<uint8_t> from_hex(std::string_view hex);

}  // namespace simhost
