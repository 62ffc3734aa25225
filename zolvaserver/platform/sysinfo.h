// Machine identity from WMI (ROOT\CIMV2), read by the LED description choice.
#pragma once

#include <spdlog/common.h>

#include <string>

#include "w32/wmi.h"
#include "zolvaserver/platform/error_domain.h"

namespace zolva {

// Attribute names: "sys_vendor" (Win32_ComputerSystem.Manufacturer), "product_name"
// (Win32_ComputerSystem.Model), "product_version" (Win32_ComputerSystemProduct.Version),
// "bios_version" (Win32_BIOS.SMBIOSBIOSVersion); any other name reads the property of that name
// of Win32_ComputerSystem. 0, or -1 when the query fails.
ErrnoResult get_sysinfo(std::string& out, const std::string& name);

// Reads property of every object of "SELECT * FROM class_name" in name_space; the last object's
// text wins (out is emptied first and stays empty when no object has the property as text).
// Initialises COM on the calling thread (multithreaded) and uninitialises it before returning.
// 0 or -1.
ErrnoResult wmi_query(const std::string& name_space, const std::string& property,
                      const std::string& class_name, std::string& out);

// Creates the WMI locator, connects to name_space and sets the proxy blanket. On failure logs
// at failure_level, releases what it made, uninitialises COM and returns -1; 0 with both objects
// otherwise.
ErrnoResult wmi_connect(w32::WmiLocator** locator, w32::WmiServices** services,
                        const std::string& name_space,
                        spdlog::level::level_enum failure_level = spdlog::level::err);

}  // namespace zolva
