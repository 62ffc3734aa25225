// A fake md system for the tests: a ZOLVA_ROOT folder with sysfs and /dev
// links, and a fake `mdadm` first on PATH that prints the recorded answer of
// an array (or fails for an array it does not know).
#pragma once

#include <string>
#include <vector>

namespace zolvactl::mdutil::testing {

class MDTestTree {
 public:
  MDTestTree();   // sets ZOLVA_ROOT and PATH
  ~MDTestTree();  // restores them and removes the folder

  const std::string& root() const { return root_; }
  void write(const std::string& relative, const std::string& content);
  void link(const std::string& relative, const std::string& target);

  // One namespace block device with its controller's subsystem NQN.
  void add_nvme(const std::string& name, const std::string& nqn);
  struct Member {
    int slot;
    std::string device;  // nvme0n1p1
    std::string state;   // in_sync, spare, faulty, ...
    std::string recovery_start = "none";
  };
  // An array reached through /dev/disk/by-id/md-uuid-<uuid>.
  void add_array(const std::string& name, const std::string& uuid, const std::string& level,
                 const std::vector<Member>& members, const std::string& array_state,
                 const std::string& degraded, const std::string& sync_completed,
                 const std::string& size_sectors);

 private:
  std::string root_, old_root_, old_path_;
  bool had_root_ = false;
};

}  // namespace zolvactl::mdutil::testing
