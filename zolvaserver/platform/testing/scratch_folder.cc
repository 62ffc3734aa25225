// The simulated machine's side of ScratchFolder: a machine of its own, selected while the
// folder lives, and a folder on its drive C made through the w32 calls themselves.
#include "zolvaserver/platform/testing/scratch_folder.h"

#include <stdexcept>

#include "simhost/machine/temp_machine.h"
#include "simhost/w32/w32.h"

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

}  // namespace zolva::testing
