// journal.jsonl: one JSON line per device-level call of every process using the machine,
// the oracle tests read. A line: {"time": "...Z", "pid": N, "call": "...", "args": {...},
// "result": {...}} and, for a request the simulated side refused as malformed,
// "violation": "why". Request bytes are given in hex (to_hex).
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace simhost {

class Journal {
 public:
  explicit Journal(std::string path) : path_(std::move(path)) {}

  // Appends one line with a single write(O_APPEND), so lines of concurrent processes never mix.
  // Never throws; a journal that cannot be written is skipped.
  void record(std::string_view call, const nlohmann::json& args,
              const nlohmann::json& result) const;
  void record_violation(std::string_view call, const nlohmann::json& args,
                        const nlohmann::json& result, std::string_view why) const;

  // Every line in order (lines that do not parse are skipped).
  std::vector<nlohmann::json> read_all() const;
  const std::string& path() const { return path_; }

 private:
  void append(nlohmann::json line) const;
  std::string path_;
};

std::string to_hex(const void* data, size_t size);
// Throws std::invalid_argument on odd length or a non-hex digit; blanks are ignored.
std::vector<uint8_t> from_hex(std::string_view hex);

}  // namespace simhost
