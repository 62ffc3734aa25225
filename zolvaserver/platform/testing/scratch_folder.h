// A folder of its own for a test of the platform calls that writes files, named by its Windows
// path, so that one test text runs against both flavours of w32: on the simulated machine the
// folder lies in a fresh machine of its own (scratch_folder.cc); on Windows (and under wine) in
// the temporary folder, with the process id and a counter in its name
// (windows/testing/scratch_folder.cc). Removed with everything in it at the end.
#pragma once

#include <memory>
#include <string>

namespace zolva::testing {

class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  // The folder's Windows path, ending in a backslash; path("a.txt") is a name inside it.
  std::string path(const std::string& name = "") const { return folder_ + name; }

 private:
  struct Place;
  std::unique_ptr<Place> place_;
  std::string folder_;
};

// A registry key of its own below HKEY_LOCAL_MACHINE (path(), e.g. "SOFTWARE\\ZolvaTest-..."),
// deleted with its values at the end. On the simulated machine it lies in the machine of a
// ScratchFolder, which must outlive it.
class ScratchKey {
 public:
  ScratchKey();
  ~ScratchKey();
  ScratchKey(const ScratchKey&) = delete;
  ScratchKey& operator=(const ScratchKey&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A service of the test's own for the service-control calls: a name no other run uses
// (name(), "ZolvaTest-<process id>-<counter>"). On Windows (and under wine) the service manager
// is the system's, and a service of that name the test left installed is deleted at the end;
// on the simulated machine the services' configuration lies in a folder of its own while this
// lives (ZOLVA_ROOT, under which the units are written), removed at the end.
class ScratchService {
 public:
  ScratchService();
  ~ScratchService();
  ScratchService(const ScratchService&) = delete;
  ScratchService& operator=(const ScratchService&) = delete;

  const std::string& name() const { return name_; }

 private:
  struct Place;
  std::unique_ptr<Place> place_;
  std::string name_;
};

}  // namespace zolva::testing
