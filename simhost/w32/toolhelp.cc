#include "w32/toolhelp.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "simhost/machine/machine.h"
#include "simhost/w32/internal.h"

namespace w32 {
namespace detail {
namespace {

// An environment is at most the kernel's argument limit; one larger than this is treated as
// unreadable.
constexpr size_t kMaxEnvironmentBytes = 8u << 20;

// A /proc file's text, read to its end with at most `limit` bytes; none when it cannot be
// opened or read, or is larger.
std::optional<std::string> read_proc_file(const std::string& path, size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  bool ok = true;
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0 || text.size() + size_t(n) > limit) {
      ok = false;
      break;
    }
    text.append(buf, size_t(n));
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return text;
}

struct Listed {
  DWORD pid = 0, parent_pid = 0, threads = 0;
  std::string name;
};

// Task flag of the kernel's own threads (include/linux/sched.h).
constexpr unsigned long kKernelThreadFlag = 0x00200000;

// From /proc/PID/stat: false when the process has ended (a zombie, or gone) or is a kernel
// thread (no machine's: no environment to read).
bool read_stat(const std::string& pid, Listed* out) {
  auto stat = read_proc_file("/proc/" + pid + "/stat", 4096);
  if (!stat) return false;
  const size_t close = stat->rfind(')');  // the fields follow the parenthesised name
  if (close == std::string::npos) return true;
  // state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt utime stime cutime
  // cstime priority nice num_threads ...
  std::vector<std::string> fields;
  size_t at = close + 1;
  while (fields.size() < 18) {
    while (at < stat->size() && (*stat)[at] == ' ') ++at;
    if (at >= stat->size()) break;
    const size_t end = std::min(stat->find(' ', at), stat->size());
    fields.push_back(stat->substr(at, end - at));
    at = end;
  }
  if (!fields.empty() && (fields[0] == "Z" || fields[0] == "X")) return false;
  if (fields.size() > 6 && (std::strtoul(fields[6].c_str(), nullptr, 10) & kKernelThreadFlag))
    return false;
  if (fields.size() > 1) out->parent_pid = DWORD(std::strtoul(fields[1].c_str(), nullptr, 10));
  if (fields.size() > 17) out->threads = DWORD(std::strtoul(fields[17].c_str(), nullptr, 10));
  return true;
}

// The processes of the machine whose canonical folder is `ours`, in /proc order. The calling
// process is on it whatever /proc shows (the environment there is the one it started with).
std::vector<Listed> machine_processes(const std::string& ours) {
  std::vector<Listed> list;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return list;
  const DWORD self = DWORD(::getpid());
  while (dirent* entry = ::readdir(proc)) {
    const std::string pid = entry->d_name;
    if (pid.empty() ||
        !std::all_of(pid.begin(), pid.end(), [](unsigned char c) { return std::isdigit(c) != 0; }))
      continue;
    Listed p;
    p.pid = DWORD(std::strtoul(pid.c_str(), nullptr, 10));
    if (!read_stat(pid, &p)) continue;
    auto comm = read_proc_file("/proc/" + pid + "/comm", 256);
    if (!comm) continue;  // gone
    p.name = comm->substr(0, comm->find('\n'));
    if (p.pid == self) {
      list.push_back(std::move(p));
      continue;
    }
    auto environment = read_proc_file("/proc/" + pid + "/environ", kMaxEnvironmentBytes);
    // An environment that cannot be read (or reads empty, as a process that has just ended
    // gives it) counts as ours unless the process has ended meanwhile.
    if ((!environment || environment->empty()) && !read_stat(pid, &p)) continue;
    if (environment && canonical_machine_root(selected_machine_in(*environment)) != ours) continue;
    list.push_back(std::move(p));
  }
  ::closedir(proc);
  return list;
}

class ProcessSnapshot : public Object {
 public:
  explicit ProcessSnapshot(std::vector<Listed> processes) : processes_(std::move(processes)) {}
  const char* kind() const override { return "process snapshot"; }

  // The process at `index` into *entry (and the cursor after it); an error when there is none.
  DWORD give(size_t index, PROCESSENTRY32* entry) {
    std::lock_guard<std::mutex> g(mutex_);
    if (index == kNext) index = next_;
    if (index >= processes_.size()) return ERROR_NO_MORE_FILES;
    const Listed& p = processes_[index];
    const DWORD size = entry->dwSize;
    std::memset(entry, 0, sizeof *entry);
    entry->dwSize = size;
    entry->th32ProcessID = p.pid;
    entry->cntThreads = p.threads;
    entry->th32ParentProcessID = p.parent_pid;
    entry->pcPriClassBase = 8;
    // The executable's file name, as Windows gives it: every program here is an .exe.
    const std::string exe = p.name + ".exe";
    const size_t n = std::min(exe.size(), size_t(MAX_PATH - 1));
    std::memcpy(entry->szExeFile, exe.data(), n);
    next_ = index + 1;
    return ERROR_SUCCESS;
  }
  static constexpr size_t kNext = size_t(-1);

 private:
  std::mutex mutex_;
  const std::vector<Listed> processes_;
  size_t next_ = 0;  // guarded by mutex_
};

BOOL give_entry(HANDLE snapshot, LPPROCESSENTRY32 entry, size_t index) {
  auto s = find_as<ProcessSnapshot>(snapshot);
  if (!s) return fail(ERROR_INVALID_HANDLE);
  if (!entry) return fail(ERROR_INVALID_PARAMETER);
  if (entry->dwSize < sizeof(PROCESSENTRY32)) return fail(ERROR_INSUFFICIENT_BUFFER);
  const DWORD error = s->give(index, entry);
  if (error != ERROR_SUCCESS) return fail(error);
  return TRUE;
}

}  // namespace

std::string selected_machine_in(std::string_view environment) {
  constexpr std::string_view key = "ZOLVA_SIMHOST=";
  for (size_t at = 0; at < environment.size();) {
    const size_t end = std::min(environment.find('\0', at), environment.size());
    const std::string_view entry = environment.substr(at, end - at);
    if (entry.substr(0, key.size()) == key) {
      if (entry.size() > key.size()) return std::string(entry.substr(key.size()));
      break;
    }
    at = end + 1;
  }
  return simhost::kDefaultMachineRoot;
}

std::string canonical_machine_root(const std::string& root) {
  char buf[PATH_MAX];
  if (::realpath(root.c_str(), buf) != nullptr) return buf;
  std::string out = root;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace detail

HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD) {
  if ((flags & ~TH32CS_INHERIT) != TH32CS_SNAPPROCESS) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  const std::string ours = detail::canonical_machine_root(simhost::Machine::selected_root());
  return detail::add_handle(
      std::make_shared<detail::ProcessSnapshot>(detail::machine_processes(ours)),
      (flags & TH32CS_INHERIT) != 0);
}

BOOL Process32First(HANDLE snapshot, LPPROCESSENTRY32 entry) {
  return detail::give_entry(snapshot, entry, 0);
}

BOOL Process32Next(HANDLE snapshot, LPPROCESSENTRY32 entry) {
  return detail::give_entry(snapshot, entry, detail::ProcessSnapshot::kNext);
}

}  // namespace w32
