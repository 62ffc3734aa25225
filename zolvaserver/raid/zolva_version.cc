/*
 * Packs a four-part version into one 64-bit integer whose numeric order is the version order, and
 * unpacks it into text. The parser splits a build's text, converts its digit groups with
 * saturation, lowers an oversized build number and hands the parts to the packer. The packer ends
 * the process on a part out of range, while unmatched text is only logged and answered with a
 * negative result.
 */
#include "zolvaserver/raid/zolva_version.h"

#include <spdlog/spdlog.h>

#include <cstdlib>
#include <limits>
#include <regex>

#include "zolvaserver/platform/error_domain.h"

namespace zolva {
namespace {

[[noreturn]] void version_bugcheck(int line) {
  spdlog::error("BUGCHECK FAILED: {} : {}", "zolva_version", line);
  spdlog::shutdown();
  std::exit(999);
}

// Decimal digits to a number; saturates at the largest u64 so an absurd text still fails the
// range check instead of wrapping into range.
uint64_t decimal_saturating(const std::string& digits) {
  uint64_t value = 0;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  for (char c : digits) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, as u64 arithmetic would wrap. For 18446744073709551616 the last
    // step has value 1844674407370955161 against a limit of 1844674407370955160, so kMax is
    // returned.
    if (value > (kMax - d) / 10) return kMax;
    value = value * 10 + d;
  }
  return value;
}

}  // namespace

uint64_t make_zolva_version(uint64_t major, uint64_t minor, uint64_t patch, uint64_t build) {
  if (major > 0xff) version_bugcheck(35);
  if (minor > 0xff) version_bugcheck(36);
  if (patch > 0xffff) version_bugcheck(37);
  if (build > 0xffff) version_bugcheck(38);
  return (major << 40) | (minor << 32) | (patch << 16) | build;
}

std::string version_to_string(uint64_t version) {
  return std::to_string((version >> 40) & 0xff) + "." + std::to_string((version >> 32) & 0xff) +
         "." + std::to_string((version >> 16) & 0xffff) + "-" + std::to_string(version & 0xffff);
}

int64_t parse_running_version(std::string_view version_text) {
  // Group 4 is greedy, so the build number follows the last dash with a digit after it: 1.2.3-4-5
  // gives build 5.
  static const std::regex pattern(R"(^([0-9]+)\.([0-9]+)\.([0-9]+)(.*)-([0-9]+)(.*)$)");
  std::string text(version_text);
  std::smatch m;
  if (!std::regex_match(text, m, pattern)) {
    spdlog::error("Faile to parse Zolva version string: {}", text);
    return -kEperm;
  }
  uint64_t major = decimal_saturating(m[1].str());
  uint64_t minor = decimal_saturating(m[2].str());
  uint64_t patch = decimal_saturating(m[3].str());
  uint64_t build = decimal_saturating(m[5].str());
  spdlog::debug("Zolva running version: {}.{}.{}{}-{}", major, minor, patch, m[4].str(), build);
  // Only the build number is lowered; an oversized major, minor or patch still reaches
  // version_bugcheck.
  if (build > 0xffff) {
    spdlog::warn("Local build number {} detected; Build number set to {}", build, 0xffff);
    build = 0xffff;
  }
  return static_cast<int64_t>(make_zolva_version(major, minor, patch, build));
}

}  // namespace zolva
