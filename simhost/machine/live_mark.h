// A mark that a process of the machine is alive: a lock file in run/ that the process holds
// for as long as it lives. The kernel drops the lock when the process ends, however it ends
// (SIGKILL included), so another process can tell a dead owner's objects from a live one's,
// across PID namespaces and PID reuse.
#pragma once

#include <string>
#include <vector>

#include "simhost/machine/machine.h"

namespace simhost {

class LiveMark {
 public:
  // Creates and locks run/owner-<token>.lock; the token is "<pid>-<16 hex digits>", unique
  // per mark. Throws MachineError when the file cannot be made or locked.
  explicit LiveMark(const Machine& m);
  ~LiveMark();  // removes the file and drops the lock
  LiveMark(const LiveMark&) = delete;
  LiveMark& operator=(const LiveMark&) = delete;

  const std::string& token() const { return token_; }

 private:
  std::string path_;
  std::string token_;
  int fd_ = -1;
};

// Whether the mark named token is held by a living process (this one's own marks included).
// A token that is not of a mark's form, or whose file is gone, is dead. The file of a dead
// mark is removed.
bool mark_alive(const Machine& m, const std::string& token);

// The tokens of the marks in the machine's run/ folder that living processes hold (this one's
// own included): every process with the kernel driver open holds one, so none means no
// program is using the machine's devices. The files of dead marks are removed.
std::vector<std::string> living_marks(const Machine& m);

// The process ids that the marks in the run/ folder of the machine folder `root` name, living or
// not: a hint only (a mark names its maker in the maker's PID namespace, and ids are reused).
// Reads the folder's names alone; none when it cannot be read.
std::vector<unsigned long> mark_pids(const std::string& root);

}  // namespace simhost
