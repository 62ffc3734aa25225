/*
 * Starts a child through posix_spawn, collects its output from a pipe and turns its end into an
 * exit status and an error; separately, lists process names from /proc. RunProgram works in a
 * fixed order: spawn, close its own write end, read to the end, then wait. Output read before a
 * failing exit stays in the result beside the error.
 */
#include "zolvactl/utils/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

extern char** environ;

namespace zolvactl {

ProgramOutput RunProgram(const std::vector<std::string>& argv, OutputStreams streams) {
  ProgramOutput result;
  if (argv.empty()) {
    result.err = Error::Plain("no program to run");
    return result;
  }
  int pipe_fds[2];
  // Close-on-exec keeps the original pipe descriptors out of the started program; the copies made
  // by dup2 onto 1 and 2 stay open there.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    result.err = Error::Plain(fmt::format("{}: {}", argv[0], std::strerror(errno)));
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  if (streams == OutputStreams::kCombined) {
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  std::vector<char*> args;
  // The pointers borrow the strings in argv, which outlive the spawn call; the list must end with
  // a null pointer.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = argv[0].find('/') == std::string::npos
               ? posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ)
               : posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While this process held a write end, the read loop would never see the end of the output.
  close(pipe_fds[1]);
  if (rc != 0) {
    close(pipe_fds[0]);
    // The spawn functions return the error number, so the text comes from rc and not from errno.
    result.err = Error::Plain(fmt::format("{}: {}", argv[0], std::strerror(rc)));
    return result;
  }
  char buffer[4096];
  // The pipe is drained before waiting: a child that fills it would block on writing and never
  // exit.
  while (true) {
    ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
    if (n > 0) {
      result.output.append(buffer, size_t(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  close(pipe_fds[0]);
  int status = 0;
  // A signal handler may interrupt the wait, which is then repeated so that the child is reaped.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    result.exit_status = WEXITSTATUS(status);
    if (result.exit_status != 0) {
      result.err = Error::Plain(fmt::format("exit status {}", result.exit_status));
    }
  } else {
    result.exit_status = -1;
    result.err = Error::Plain(fmt::format("signal: {}", WTERMSIG(status)));
  }
  return result;
}

std::optional<std::vector<std::string>> RunningProcessNames() {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return std::nullopt;
  std::vector<std::string> names;
  while (dirent* entry = readdir(proc)) {
    const char* name = entry->d_name;
    // Process directories are named by number, so this passes over "self", "." and the other
    // entries.
    if (*name < '1' || *name > '9') continue;
    std::ifstream comm(std::string("/proc/") + name + "/comm");
    std::string line;
    // A process can end between the listing and this read; it is then left out without an error.
    if (comm && std::getline(comm, line)) names.push_back(line);
  }
  closedir(proc);
  return names;
}

}  // namespace zolvactl
