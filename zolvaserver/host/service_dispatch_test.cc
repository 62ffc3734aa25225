// The real dispatcher in a child process: controls as signals, status reports as
// datagrams on a fake systemd notify socket, the exit code of the last STOPPED report as
// the exit status.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

// The probe's environment is built from this process's own, which start() copies and edits.
extern char** environ;

namespace {

// The probe is looked up beside the running test binary, through /proc/self/exe, so the working
// directory does not matter.
std::string probe_path() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() /
          "zolva_host_dispatch_probe")
      .string();
}

class Probe : public ::testing::Test {
 protected:
  void SetUp() override {
    // The leading '@' only holds a place: it becomes a NUL byte below, which puts the socket in
    // Linux's abstract namespace, with no file to remove. The child still gets the '@' spelling in
    // NOTIFY_SOCKET. The PID keeps test processes running side by side apart.
    name_ = "@zolva-dispatch-test-" + std::to_string(::getpid());
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name_.data(), name_.size());
    addr.sun_path[0] = 0;
    // The length counts only the bytes of the name. In an abstract address, trailing zeros would
    // belong to the name, and a sender using the short form would not reach this socket.
    ASSERT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr),
                     static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size())),
              0);
  }
  void TearDown() override {
    // Only a test that ended early still has a child here, since wait_exit() sets pid_ back to -1.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(fd_);
  }
  // Starts the probe; with_socket false leaves NOTIFY_SOCKET unset.
  void start(const std::vector<std::string>& args, bool with_socket, int out_fd = -1) {
    std::vector<std::string> env;
    // An inherited NOTIFY_SOCKET is dropped, so that the variable is really unset without a socket
    // and present only once with one.
    for (char** e = environ; *e != nullptr; ++e)
      if (std::strncmp(*e, "NOTIFY_SOCKET=", 14) != 0) env.push_back(*e);
    if (with_socket) env.push_back("NOTIFY_SOCKET=" + name_);
    std::vector<char*> envp, argv;
    // These pointers lead into the strings of env, so env must not change between here and the
    // spawn.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = probe_path();
    argv.push_back(program.data());
    // posix_spawn wants writable char pointers, which the const args cannot give.
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    ASSERT_EQ(posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  // The next datagram, or "" after 10 s.
  std::string next() {
    pollfd p{fd_, POLLIN, 0};
    // A timeout turns into an empty string, so a missing report fails the comparison instead of
    // hanging the test.
    if (::poll(&p, 1, 10000) <= 0) return "";
    char buffer[512];
    const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
  }
  int wait_exit() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    // Death by a signal gives -1, which no real exit status (0 to 255) can equal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string name_;
  int fd_ = -1;
  pid_t pid_ = -1;
};

TEST_F(Probe, SignalsDriveTheServiceAndTheExitStatusIsTheStoppedCode) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  start({"55", "refuse-first-stop"}, true, pipe_fds[1]);
  ::close(pipe_fds[1]);
  EXPECT_EQ(next(), "STATUS=start pending (check point 1)\nEXTEND_TIMEOUT_USEC=120000000\n");
  EXPECT_EQ(next(), "READY=1\nSTATUS=running\n");
  ::kill(pid_, SIGTERM);  // refused: nothing is sent
  // Wait for the refusal, so the next SIGTERM cannot merge with this one.
  std::string out;
  // The text may arrive split over several reads, so the search runs on everything gathered so
  // far.
  while (out.find("stop refused once") == std::string::npos) {
    pollfd p{pipe_fds[0], POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, 10000), 0) << out;
    char buffer[256];
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof(buffer));
    ASSERT_GT(n, 0) << out;
    out.append(buffer, static_cast<size_t>(n));
  }
  ::kill(pid_, SIGUSR1);  // interrogate
  // Datagrams arrive in order, so getting this answer next also proves that the refused stop sent
  // nothing.
  EXPECT_EQ(next(), "READY=1\nSTATUS=running\n");
  ::kill(pid_, SIGTERM);
  EXPECT_EQ(next(),
            "STOPPING=1\nSTATUS=stop pending (check point 2)\nEXTEND_TIMEOUT_USEC=120000000\n");
  EXPECT_EQ(next(), "STATUS=stopped (exit code 55)\n");
  EXPECT_EQ(wait_exit(), 55);
  ::close(pipe_fds[0]);  // kept open until the probe has ended: it logs to it
}

TEST_F(Probe, WithoutNotifySocketTheDispatcherFailsWith1063) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  start({"55"}, false, pipe_fds[1]);
  ::close(pipe_fds[1]);
  std::string out;
  char buffer[256];
  ssize_t n;
  // read() returns 0 once no write end is open: the parent's is closed above, the child's goes
  // when it exits.
  while ((n = ::read(pipe_fds[0], buffer, sizeof(buffer))) > 0)
    out.append(buffer, static_cast<size_t>(n));
  ::close(pipe_fds[0]);
  EXPECT_EQ(wait_exit(), 0);
  EXPECT_NE(out.find("StartServiceCtrlDispatcher failed: 1063"), std::string::npos) << out;
}

}  // namespace
