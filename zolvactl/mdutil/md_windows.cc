// Windows side of md_config.h and md_info.h. md arrays are Linux's (the kernel's software RAID,
// with its configuration under /etc): on Windows there is no md configuration, so the listings
// show the service's drive groups alone, and the md calls say that they are not available.
#include "zolvactl/mdutil/md_config.h"
#include "zolvactl/mdutil/md_info.h"
#include "zolvactl/output/errors.h"

namespace zolvactl::mdutil {
namespace {

constexpr const char* kNotOnWindows = "md arrays are not available on Windows";

}  // namespace

// No configuration, as on a Linux machine that never had one.
LoadedMDConfig LoadMDConfig() {
  return {};
}

Error SaveMDConfig(const zvapi::MDConfig&) {
  return zvoutput::GeneralError("{}", kNotOnWindows);
}

Error DeleteDG(uint32_t dg_id) {
  return zvoutput::GeneralError("DG{}: {}", dg_id, kNotOnWindows);
}

MDResult GetMDInfo(const std::string&) {
  return {MD(), Error::Plain(kNotOnWindows)};
}

MDResult GetMDInfoByUUID(const std::string&) {
  return {MD(), Error::Plain(kNotOnWindows)};
}

PathResult GetNvmeDevicePath(const std::string&) {
  return {"", Error::Plain(kNotOnWindows)};
}

std::string MDDevicePathByUUID(const std::string&) {
  return "";
}

// A member that cannot be found, as on Linux when its device is missing.
std::string GetPDState(const zvapi::MDDriveGroup&, const std::string&) {
  return "MISSING";
}

std::string GetDGState(const zvapi::MDDriveGroup&) {
  return "OFFLINE";
}

}  // namespace zolvactl::mdutil
