// state.json: the machine's mutable state, shared by every process that uses the machine.
//
// Readers take a shared flock, writers an exclusive one for the whole read-modify-write; a
// write goes to a temporary file that replaces state.json by rename, so a reader never sees a
// half-written file. The lock is a separate file (state.lock) because rename replaces the
// inode of state.json; it also counts state.json's versions (snapshot()). Members are owned by the
// simhost parts that write them (registry, faults, boot_count here; drives and driver state later);
// simhost/README.md lists them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

namespace simhost {

class StateStore {
 public:
  // While one is alive on a thread, snapshot() on that thread looks at state.json once per
  // store and hands out that view again: the steps of one device-level call see one state.
  // An update() by any thread of this process ends the shared view (a change by another
  // process shows at the next call). Scopes nest; only the outermost one ends the view.
  class SnapshotScope {
   public:
    SnapshotScope();
    ~SnapshotScope();
    SnapshotScope(const SnapshotScope&) = delete;
    SnapshotScope& operator=(const SnapshotScope&) = delete;
  };

  // dir holds state.json and state.lock.
  explicit StateStore(std::string dir);

  // The current state ({} when state.json does not exist yet). Throws MachineError when the
  // file cannot be read or parsed.
  nlohmann::json read() const;

  // Runs change on the current state under the exclusive lock and writes the result. When
  // change throws, nothing is written and the exception passes on.
  void update(const std::function<void(nlohmann::json&)>& change);

  // A read that parses state.json again only when an update() of any process replaced it
  // since the last call; for hot paths. Every update() counts the versions in state.lock, which
  // every process of the machine maps: while the count is the one of the version read last, no
  // system call is made. A machine whose state.lock this process cannot map is looked at with
  // one fstat of the file read last instead (a replaced file has no name left, a file changed
  // in place has other times). The same object is returned while the file is unchanged, so
  // callers may key their own caches on it. Not a lock: the snapshot may be stale by the time
  // it is used.
  std::shared_ptr<const nlohmann::json> snapshot() const;

  const std::string& path() const { return path_; }

  ~StateStore();
  StateStore(const StateStore&) = delete;
  StateStore& operator=(const StateStore&) = delete;

  // What identifies one version of the file: its inode (kept open while it is the cached one,
  // so that its number cannot be reused by a later file), size and times.
  struct FileKey {
    bool present = false;
    uint64_t dev = 0, ino = 0;
    int64_t size = 0, mtime_sec = 0, mtime_nsec = 0, ctime_sec = 0, ctime_nsec = 0;
    bool operator==(const FileKey&) const = default;
  };

 private:
  std::shared_ptr<const nlohmann::json> checked_snapshot() const;
  // Whether cache_ is still the file's content. Requires cache_mutex_ held.
  bool cache_current() const;

  std::string path_, lock_path_;
  mutable std::mutex cache_mutex_;
  mutable std::shared_ptr<const nlohmann::json> cache_;
  mutable FileKey cache_key_;
  mutable int cache_fd_ = -1;  // the cached version's file, held open
  // The version count in state.lock (mapped at the first use; nullptr when it cannot be), and
  // its value when cache_ was last found current.
  uint64_t* version_count() const;
  mutable std::once_flag version_once_;
  mutable uint64_t* version_count_ = nullptr;
  mutable uint64_t cache_count_ = 0;
};

}  // namespace simhost
