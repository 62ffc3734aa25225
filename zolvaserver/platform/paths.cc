/*
 * Joins fixed suffixes to the Program Files folder, which is asked from Windows on each call, and
 * tests paths for the device prefix. The getters neither create the places nor check that they
 * exist.
 */
#include "zolvaserver/platform/paths.h"

#include "w32/w32.h"

namespace zolva {
namespace {

// The Program Files folder followed by suffix exactly as written.
std::string program_files_path(const char* suffix) {
  char folder[w32::MAX_PATH] = {0};
  if (!w32::SHGetSpecialFolderPathA(nullptr, folder, w32::CSIDL_PROGRAM_FILES, w32::FALSE))
    folder[0] = '\0';
  // If the folder query failed, the result is the suffix alone, beginning with a backslash.
  return std::string(folder) + suffix;
}

}  // namespace

std::string get_zolva_conf_path() {
  return program_files_path("\\Quorvantine\\conf\\zolva.conf");
}
std::string get_server_conf_path() {
  return program_files_path("\\Quorvantine\\conf\\zolvaserver.conf");
}
std::string get_event_db_path() {
  return program_files_path("\\Quorvantine\\conf\\event.db");
}
// Ends in a backslash, so a file name can be appended directly.
std::string get_log_dir() {
  return program_files_path("\\Quorvantine\\logs\\");
}
std::string get_server_log_path() {
  return program_files_path("\\Quorvantine\\logs\\zolva_server.log");
}
std::string get_stdout_log_path() {
  return program_files_path("\\Quorvantine\\logs\\zolva_server.stdout.log");
}
std::string get_led_conf_dir() {
  return program_files_path("\\Quorvantine\\led_conf\\");
}
std::string get_vendor_yaml_path() {
  return program_files_path("\\Quorvantine\\led_conf\\vendor.yaml");
}
std::string get_led_vendor_list_path() {
  return get_vendor_yaml_path();
}

bool has_device_path_prefix(const std::string& path) {
  return path.rfind("\\\\?\\", 0) == 0;
}

}  // namespace zolva
