#include "simhost/machine/temp_machine.h"

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <vector>

#include "simhost/machine/machine.h"

namespace simhost {

TempMachine::TempMachine(const InitOptions& options, bool select) : selected_(select) {
  // $TMPDIR, else memory-backed /dev/shm (folder operations on disk cost milliseconds each),
  // else /tmp.
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = tmp && *tmp ? tmp : ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string base = dir + "/simhost-XXXXXX";
  std::vector<char> buf(base.begin(), base.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) throw MachineError("cannot make a temporary folder for a machine");
  root_ = buf.data();
  try {
    init_machine(root_, options);
  } catch (...) {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);  // the folder made above, and what init left in it
    throw;
  }
  if (select) {
    if (const char* old = std::getenv("ZOLVA_SIMHOST")) previous_ = old;
    ::setenv("ZOLVA_SIMHOST", root_.c_str(), 1);
  }
}

TempMachine::~TempMachine() {
  if (selected_) {
    if (previous_) {
      ::setenv("ZOLVA_SIMHOST", previous_->c_str(), 1);
    } else {
      ::unsetenv("ZOLVA_SIMHOST");
    }
  }
  std::error_code ec;
  // A thread of the test that still journals (a driver closing) can put a file back between
  // the removal of the folder's files and of the folder itself: then the folder is taken again.
  for (int pass = 0; pass < 3; ++pass) {
    std::filesystem::remove_all(root_, ec);
    if (!std::filesystem::exists(root_, ec)) break;
  }
}

std::string TempMachine::native(const std::string& windows_path) const {
  std::string p = windows_path;
  for (auto& c : p)
    if (c == '\\') c = '/';
  std::string letter(1, static_cast<char>(std::toupper(static_cast<unsigned char>(p[0]))));
  return root_ + "/fs/" + letter + p.substr(2);
}

bool run_in_child(const std::function<void()>& body) {
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    try {
      body();
    } catch (...) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace simhost
