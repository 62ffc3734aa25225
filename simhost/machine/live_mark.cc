/*
 * Decides whether a mark's owner lives by trying to take the flock that the owner holds. LiveMark
 * locks the file and keeps the descriptor; mark_alive opens the same file anew, and a refused lock
 * means a living owner. The folder listing serves both living_marks, which tries each lock, and
 * mark_pids, which goes by names alone.
 */
#include "simhost/machine/live_mark.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string_view>

namespace simhost {

namespace {

constexpr std::string_view kMarkPrefix = "owner-", kMarkSuffix = ".lock";

std::string mark_path(const Machine& m, const std::string& token) {
  return m.file("run/" + std::string(kMarkPrefix) + token + std::string(kMarkSuffix));
}

// "<pid>-<hex>": digits, one dash, lower-case hex; nothing that could climb out of run/.
bool token_form(const std::string& token) {
  const size_t dash = token.find('-');
  // LiveMark's own tokens fit the limit of 40: at most 10 digits of pid, the dash and 16 hex
  // digits make 27.
  if (dash == 0 || dash == std::string::npos || dash + 1 == token.size() || token.size() > 40)
    return false;
  return std::all_of(token.begin(), token.begin() + dash, ::isdigit) &&
         std::all_of(token.begin() + dash + 1, token.end(),
                     [](char c) { return std::isdigit(c) || (c >= 'a' && c <= 'f'); });
}

}  // namespace

LiveMark::LiveMark(const Machine& m) {
  std::random_device rd;
  const uint64_t r = (uint64_t{rd()} << 32) ^ rd();
  token_ = fmt::format("{}-{:016x}", ::getpid(), r);
  path_ = mark_path(m, token_);
  ::mkdir(m.file("run").c_str(), 0755);
  // Without O_CLOEXEC a program started by exec would inherit the open file with its lock, and the
  // mark would look alive after its owner ended.
  fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) throw MachineError(fmt::format("cannot create {}: {}", path_, std::strerror(errno)));
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    // Saved because close may change errno. The descriptor is closed by hand because the
    // destructor does not run when the constructor throws.
    const int e = errno;
    ::close(fd_);
    throw MachineError(fmt::format("cannot lock {}: {}", path_, std::strerror(e)));
  }
}

LiveMark::~LiveMark() {
  ::unlink(path_.c_str());
  ::close(fd_);
}

bool mark_alive(const Machine& m, const std::string& token) {
  if (!token_form(token)) return false;
  const std::string path = mark_path(m, token);
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  // The lock is another open file's, so even this process's own marks refuse it.
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  if (!held) ::unlink(path.c_str());
  ::close(fd);
  return held;
}

namespace {

// The tokens of the mark files in root/run, living or not.
std::vector<std::string> mark_tokens(const std::string& root) {
  std::vector<std::string> tokens;
  std::unique_ptr<DIR, int (*)(DIR*)> run(::opendir((root + "/run").c_str()), ::closedir);
  if (!run) return tokens;
  while (const dirent* e = ::readdir(run.get())) {
    const std::string_view name(e->d_name);
    // A mark's name is longer than prefix and suffix together (11 characters), so the two cannot
    // overlap and the token is not empty.
    if (name.size() <= kMarkPrefix.size() + kMarkSuffix.size() || !name.starts_with(kMarkPrefix) ||
        !name.ends_with(kMarkSuffix))
      continue;
    std::string token(
        name.substr(kMarkPrefix.size(), name.size() - kMarkPrefix.size() - kMarkSuffix.size()));
    if (token_form(token)) tokens.push_back(std::move(token));
  }
  return tokens;
}

}  // namespace

std::vector<std::string> living_marks(const Machine& m) {
  std::vector<std::string> living;
  // All names are gathered before the first check, since mark_alive removes files from the folder
  // being listed.
  for (auto& token : mark_tokens(m.root()))
    if (mark_alive(m, token)) living.push_back(std::move(token));
  return living;
}

std::vector<unsigned long> mark_pids(const std::string& root) {
  std::vector<unsigned long> pids;
  // strtoul stops at the dash: 123-00000000000000ab gives 123. A process with two marks appears
  // twice.
  for (const auto& token : mark_tokens(root))
    pids.push_back(std::strtoul(token.c_str(), nullptr, 10));
  return pids;
}

}  // namespace simhost
