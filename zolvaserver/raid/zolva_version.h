#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zolva {

// A software version number: major in bits 40-47, minor 32-39, patch 16-31, build 0-15.
// Major and minor above 255 or patch and build above 65535 are a fault of the build: it logs
// "BUGCHECK FAILED: zolva_version : <line>" and ends the process with exit code 999.
uint64_t make_zolva_version(uint64_t major, uint64_t minor, uint64_t patch, uint64_t build);

// "major.minor.patch-build", all decimal.
std::string version_to_string(uint64_t version);

// The version number of a build's version text ("1.0.0-12.g3f2a9c1.000": the pattern
// ^([0-9]+)\.([0-9]+)\.([0-9]+)(.*)-([0-9]+)(.*)$, groups 1, 2, 3 and 5); a build number above
// 65535 is taken as 65535. -1 when the text does not match.
int64_t parse_running_version(std::string_view version_text);

// Configurations last written before 1.2.3-0 get the version step of the upgrade.
inline constexpr uint64_t kVersionStepBefore = 0x10200030000ull;

}  // namespace zolva
