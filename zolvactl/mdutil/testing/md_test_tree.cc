/*
 * Lays out a temporary folder like a machine's sysfs and /dev and points the process at it through
 * two environment variables. The constructor saves their old values and the destructor puts them
 * back, so trees that overlap must end in reverse order of creation. The add functions build on
 * write and link, which create parent folders as needed.
 */
#include "zolvactl/mdutil/testing/md_test_tree.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace zolvactl::mdutil::testing {

namespace fs = std::filesystem;

MDTestTree::MDTestTree() {
  // A folder of this tree's own under the test's temporary folder, made by mkdtemp.
  std::string pattern = ::testing::TempDir() + "/mdtree_XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp " << pattern;
  // mkdtemp replaces the X characters inside pattern, which now holds the real folder name.
  root_ = pattern;
  fs::create_directories(root_ + "/bin");
  fs::create_directories(root_ + "/sys/block");
  // The loop leaves the last argument in $last, and its base name picks the answer file: /dev/md1
  // prints mdadm/md1. Other options exit with 64, an unrecorded array with 1.
  write("bin/mdadm",
        "#!/bin/sh\n"
        "# mdadm --misc --query --detail -Y /dev/NAME\n"
        "for last; do :; done\n"
        "answer=\"$ZOLVA_ROOT/mdadm/$(basename \"$last\")\"\n"
        "[ \"$1 $2 $3 $4\" = \"--misc --query --detail -Y\" ] || exit 64\n"
        "[ -f \"$answer\" ] || { echo \"mdadm: cannot open $last\" >&2; exit 1; }\n"
        "cat \"$answer\"\n");
  chmod((root_ + "/bin/mdadm").c_str(), 0755);
  const char* r = std::getenv("ZOLVA_ROOT");
  // Keeps an unset variable apart from an empty one, so the destructor knows whether to unset it.
  had_root_ = r != nullptr;
  old_root_ = r ? r : "";
  old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("ZOLVA_ROOT", root_.c_str(), 1);
  setenv("PATH", (root_ + "/bin:" + old_path_).c_str(), 1);
}

MDTestTree::~MDTestTree() {
  if (had_root_) {
    setenv("ZOLVA_ROOT", old_root_.c_str(), 1);
  } else {
    unsetenv("ZOLVA_ROOT");
  }
  setenv("PATH", old_path_.c_str(), 1);
  // The error_code overload reports failures without throwing a filesystem_error out of the
  // destructor.
  std::error_code ec;
  fs::remove_all(root_, ec);
}

void MDTestTree::write(const std::string& relative, const std::string& content) {
  fs::path p = fs::path(root_) / relative;
  fs::create_directories(p.parent_path());
  std::ofstream(p) << content;
}

void MDTestTree::link(const std::string& relative, const std::string& target) {
  fs::path p = fs::path(root_) / relative;
  fs::create_directories(p.parent_path());
  // create_symlink fails on an existing name, so an earlier link is removed first.
  fs::remove(p);
  fs::create_symlink(target, p);
}

void MDTestTree::add_nvme(const std::string& name, const std::string& nqn) {
  write("sys/block/" + name + "/device/subsysnqn", nqn + "\n");
}

void MDTestTree::add_array(const std::string& name, const std::string& uuid,
                           const std::string& level, const std::vector<Member>& members,
                           const std::string& array_state, const std::string& degraded,
                           const std::string& sync_completed, const std::string& size_sectors) {
  // The target is relative to dev/disk/by-id, so for md1 it leads to dev/md1 under the root.
  link("dev/disk/by-id/md-uuid-" + uuid, "../../" + name);
  write("mdadm/" + name, "MD_LEVEL=" + level + "\nMD_DEVICES=" + std::to_string(members.size()) +
                             "\nMD_METADATA=1.2\nMD_UUID=" + uuid + "\nMD_NAME=host:" + name +
                             "\n");
  const std::string md = "sys/devices/virtual/block/" + name + "/md/";
  for (const auto& m : members) {
    std::string dev = "dev-" + m.device;
    write(md + dev + "/state", m.state + "\n");
    write(md + dev + "/recovery_start", m.recovery_start + "\n");
    // Slot links stay within the md folder: rd0 points to dev-nvme0n1p1, for example.
    link(md + "rd" + std::to_string(m.slot), dev);
  }
  write(md + "array_state", array_state + "\n");
  write(md + "degraded", degraded + "\n");
  write(md + "sync_completed", sync_completed + "\n");
  write("sys/devices/virtual/block/" + name + "/size", size_sectors + "\n");
}

}  // namespace zolvactl::mdutil::testing
