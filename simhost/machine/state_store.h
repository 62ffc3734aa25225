// state.json: the machine's mutable state, shared by every process that uses the machine.
//
// Readers take a shared flock, writers an exclusive one for the whole read-modify-write; a
// write goes to a temporary file that replaces state.json by rename, so a reader never sees a
// half-written file. The lock is a separate file (state.lock) because rename replaces the
// inode of state.json. Members are owned by the simhost parts that write them (registry,
// faults, boot_count here; drives and driver state later); simhost/README.md lists them.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

namespace simhost {

class StateStore {
 public:
  // dir holds state.json and state.lock.
  explicit StateStore(std::string dir);

  // The current state ({} when state.json does not exist yet). Throws MachineError when the
  // file cannot be read or parsed.
  nlohmann::json read() const;

  // Runs change on the current state under the exclusive lock and writes the result. When
  // change throws, nothing is written and the exception passes on.
  void update(const std::function<void(nlohmann::json&)>& change);

  // A read that parses state.json again only when it was replaced since the last call; for
  // hot paths (fault checks). Not a lock: the snapshot may be stale by the time it is used.
  std::shared_ptr<const nlohmann::json> snapshot() const;

  const std::string& path() const { return path_; }

 private:
  std::string path_, lock_path_;
  mutable std::mutex cache_mutex_;
  mutable std::shared_ptr<const nlohmann::json> cache_;
  mutable std::string cache_key_;
};

}  // namespace simhost
