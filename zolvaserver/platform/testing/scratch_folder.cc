// The simulated machine's side of ScratchFolder: a machine of its own, selected while the
// folder lives, and a folder on its drive C made through the w32 calls themselves.
#include "zolvaserver/platform/testing/scratch_folder.h"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include "simhost/machine/temp_machine.h"
#include "w32/w32.h"

namespace zolva::testing {

struct ScratchFolder::Place {
  simhost::TempMachine machine;
};

ScratchFolder::ScratchFolder() : place_(std::make_unique<Place>()), folder_("C:\\Scratch\\") {
  if (!w32::CreateDirectoryA("C:\\Scratch", nullptr))
    throw std::runtime_error("cannot make the scratch folder: " +
                             std::to_string(w32::GetLastError()));
}

ScratchFolder::~ScratchFolder() = default;

// The machine is the ScratchFolder's, and goes with it.
ScratchKey::ScratchKey() : path_("SOFTWARE\\ZolvaTest") {}
ScratchKey::~ScratchKey() = default;

struct ScratchService::Place {
  std::string root;
  std::optional<std::string> old_root;  // ZOLVA_ROOT before, to be put back
};

ScratchService::ScratchService() : place_(std::make_unique<Place>()) {
  static std::atomic<unsigned> counter{0};
  name_ = "ZolvaTest-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
  // In the test's temporary folder ($TMPDIR: the build folder's, under ctest).
  std::string folder = (std::filesystem::temp_directory_path() / "zolva-services-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr)
    throw std::runtime_error("cannot make a services folder");
  place_->root = folder;
  std::error_code ec;
  std::filesystem::create_directories(place_->root + "/etc/systemd/system", ec);
  if (ec) throw std::runtime_error("cannot make " + place_->root + ": " + ec.message());
  if (const char* old = std::getenv("ZOLVA_ROOT")) place_->old_root = old;
  ::setenv("ZOLVA_ROOT", place_->root.c_str(), 1);
}

ScratchService::~ScratchService() {
  if (place_->old_root)
    ::setenv("ZOLVA_ROOT", place_->old_root->c_str(), 1);
  else
    ::unsetenv("ZOLVA_ROOT");
  std::error_code ec;
  std::filesystem::remove_all(place_->root, ec);
}

}  // namespace zolva::testing
