// Install-folder paths. Every file the service reads or writes lies under the folder Quorvantine
// in the Program Files folder. Each getter asks Windows for the Program Files folder anew
// (nothing is cached) and returns a Windows path; when the folder cannot be obtained the path
// begins with the suffix ("\Quorvantine\conf\zolva.conf"). Hand a path to a third-party library
// through w32::native_path().
#pragma once

#include <string>

namespace zolva {

std::string get_zolva_conf_path();   // ...\Quorvantine\conf\zolva.conf
std::string get_server_conf_path();  // ...\Quorvantine\conf\zolvaserver.conf
std::string get_event_db_path();     // ...\Quorvantine\conf\event.db
std::string get_log_dir();           // ...\Quorvantine\logs\  (ends in a backslash)
std::string get_server_log_path();   // ...\Quorvantine\logs\zolva_server.log
std::string get_stdout_log_path();   // ...\Quorvantine\logs\zolva_server.stdout.log
std::string get_led_conf_dir();      // ...\Quorvantine\led_conf\  (ends in a backslash)
std::string get_vendor_yaml_path();  // ...\Quorvantine\led_conf\vendor.yaml
// The LED vendor list; the same path as get_vendor_yaml_path.
std::string get_led_vendor_list_path();

// True exactly when path begins with the four characters \\?\ (a device interface path).
bool has_device_path_prefix(const std::string& path);

}  // namespace zolva

// The whole-file helpers of the install folder live beside the getters.
#include "zolvaserver/platform/files.h"
