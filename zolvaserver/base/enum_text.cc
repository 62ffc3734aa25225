/*
 * Turns API enum numbers into fixed texts and parses texts back into enum numbers. Most
 * conversions to text are a switch whose default gives the fallback text, while drive group modes
 * take their name from the table behind raid_level. The parsers compare against one spelling after
 * another and return a fallback value when none fits, so bad input raises no error. Three
 * predicates at the end sort drive group and physical drive states into yes or no.
 */
#include "zolvaserver/base/enum_text.h"

#include <algorithm>
#include <cctype>

#include "zolvaapi.pb.h"
#include "zolvaserver/base/raid_level.h"

namespace zolva {

namespace {

// Works on its own copy, so the caller's text stays as it was. The lambda takes unsigned char
// because std::tolower is undefined for negative values other than EOF, which a plain char can
// hold for bytes above 127.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

std::string dg_mode_to_string(int32_t mode) {
  // A mode without an entry gives a null pointer, so it is tested before the name is read; modes 0
  // and 6, for example, end as "UNKNOWN".
  const RaidLevel* level = raid_level(mode);
  return level ? level->name : "UNKNOWN";
}

// Returns string literals, which live as long as the program, so the caller may keep the pointer
// and must not free it.
const char* dg_state_text(int32_t state) {
  switch (state) {
    case zvapi::DGS_OFFLINE:
      return "offline";
    case zvapi::DGS_OPTIMAL:
      return "optimal";
    case zvapi::DGS_DEGRADED:
      return "degraded";
    case zvapi::DGS_PARTIALLY_DEGRADED:
      return "partially degraded";
    case zvapi::DGS_RECOVERY:
      return "recovery";
    case zvapi::DGS_FAILED:
      return "failed";
    case zvapi::DGS_INIT:
      return "init";
    case zvapi::DGS_RESYNC:
      return "resync";
    case zvapi::DGS_RESCUE:
      return "rescue";
    default:
      return "unknown";
  }
}

std::string dg_state_to_string(int32_t state) {
  return dg_state_text(state);
}

std::string pd_state_to_string(int32_t state) {
  switch (state) {
    case zvapi::PDS_ONLINE:
      return "online";
    case zvapi::PDS_HOTSPARE:
      return "hotspare";
    case zvapi::PDS_FAILED:
      return "failed";
    case zvapi::PDS_OFFLINE:
      return "offline";
    case zvapi::PDS_REBUILD:
      return "rebuild";
    case zvapi::PDS_MISSING:
      return "missing";
    case zvapi::PDS_UNCONFIGURED_GOOD:
      return "unconfigured good";
    case zvapi::PDS_UNCONFIGURED_BAD:
      return "unconfigured bad";
    default:
      return "unknown";
  }
}

std::string pd_type_to_string(int32_t type) {
  switch (type) {
    case zvapi::PDT_NVME_PCI:
      return "NVME_PCI";
    case zvapi::PDT_NVME_FABRIC:
      return "NVME_FABRIC";
    case zvapi::PDT_SCSI:
      return "SCSI";
    case zvapi::PDT_FAKE:
      return "FAKE";
    case zvapi::PDT_GENERIC_BLK:
      return "GENERIC_BLK";
    case zvapi::PDT_NVME_FABRIC_NS:
      return "NVME_FABRIC_NS";
    default:
      return "UNKNOWN";
  }
}

std::string rebuild_speed_to_string(int32_t speed) {
  switch (speed) {
    case zvapi::RBS_LOW:
      return "low";
    case zvapi::RBS_NORMAL:
      return "normal";
    case zvapi::RBS_HIGH:
      return "high";
    default:
      // A real six-character text, not a null pointer, so it can be printed or compared like the
      // other names.
      return "(null)";
  }
}

std::string led_pattern_to_string(int32_t pattern) {
  switch (pattern) {
    case zvapi::LP_NORMAL:
      return "normal";
    case zvapi::LP_FAILURE:
      return "failure";
    case zvapi::LP_REBUILD:
      return "rebuild";
    case zvapi::LP_LOCATE:
      return "locate";
    case zvapi::LP_HOTSPARE:
      return "hotspare";
    default:
      return "unknown";
  }
}

std::string led_state_to_string(int32_t state) {
  switch (state) {
    case zvapi::LS_OFF:
      return "OFF";
    case zvapi::LS_ON:
      return "ON";
    case zvapi::LS_BLINK:
      return "BLINK";
    default:
      return "UNKNOWN";
  }
}

std::string led_type_to_string(int32_t type) {
  switch (type) {
    case zvapi::LT_PWR:
      return "PWR";
    case zvapi::LT_ATTN:
      return "ATTN";
    default:
      return "UNKNOWN";
  }
}

// Compares case-sensitively, unlike the parsers that call lower(): "Warning" matches nothing and
// comes back as EVS_INFO, the same value as "info".
int32_t event_severity_from_string(const std::string& text) {
  if (text == "info") return zvapi::EVS_INFO;
  if (text == "warning") return zvapi::EVS_WARN;
  if (text == "error") return zvapi::EVS_ERROR;
  if (text == "critical") return zvapi::EVS_CRITICAL;
  if (text == "fatal") return zvapi::EVS_FATAL;
  return zvapi::EVS_INFO;
}

// The fallback equals a real match: "blink" and "normal" both give LP_NORMAL, so a caller that
// must reject bad words has to check the text itself.
int32_t led_pattern_from_string(const std::string& text) {
  const std::string word = lower(text);
  if (word == "normal") return zvapi::LP_NORMAL;
  if (word == "failure") return zvapi::LP_FAILURE;
  if (word == "rebuild") return zvapi::LP_REBUILD;
  if (word == "locate") return zvapi::LP_LOCATE;
  if (word == "hotspare") return zvapi::LP_HOTSPARE;
  return zvapi::LP_NORMAL;
}

// Mixed spellings such as "oN" are not folded and end as LS_OFF, just as "off" and an empty text
// do.
int32_t led_state_from_string(const std::string& text) {
  if (text == "on" || text == "ON" || text == "On") return zvapi::LS_ON;
  if (text == "blink" || text == "BLINK" || text == "Blink") return zvapi::LS_BLINK;
  return zvapi::LS_OFF;
}

// The fallback is a value apart from both real types, so callers can detect a word that was not
// recognised.
int32_t led_type_from_string(const std::string& text) {
  const std::string word = lower(text);
  if (word == "pwr") return zvapi::LT_PWR;
  if (word == "attn") return zvapi::LT_ATTN;
  return zvapi::LT_UNKNOWN;
}

// Folds case but does not trim: "GOOD" matches, while "good " with a trailing space gives
// PDM_UNKNOWN.
int32_t pd_marker_from_string(const std::string& text) {
  const std::string word = lower(text);
  if (word == "offline") return zvapi::PDM_OFFLINE;
  if (word == "online") return zvapi::PDM_ONLINE;
  if (word == "bad") return zvapi::PDM_BAD;
  if (word == "good") return zvapi::PDM_GOOD;
  return zvapi::PDM_UNKNOWN;
}

// Lists the states that count as up, so offline, failed and any number not named here are down; a
// new state stays down until it is added.
bool dg_state_is_up(int32_t state) {
  switch (state) {
    case zvapi::DGS_OPTIMAL:
    case zvapi::DGS_DEGRADED:
    case zvapi::DGS_PARTIALLY_DEGRADED:
    case zvapi::DGS_RECOVERY:
    case zvapi::DGS_INIT:
    case zvapi::DGS_RESYNC:
    case zvapi::DGS_RESCUE:
      return true;
    default:
      return false;
  }
}

// A rebuilding drive counts as active along with an online one; a hotspare does not.
bool pd_state_is_active(int32_t state) {
  return state == zvapi::PDS_ONLINE || state == zvapi::PDS_REBUILD;
}

// Wider than pd_state_is_active: hotspare and unconfigured good drives are included too, though
// neither is active.
bool pd_state_has_metadata(int32_t state) {
  switch (state) {
    case zvapi::PDS_ONLINE:
    case zvapi::PDS_HOTSPARE:
    case zvapi::PDS_REBUILD:
    case zvapi::PDS_UNCONFIGURED_GOOD:
      return true;
    default:
      return false;
  }
}

}  // namespace zolva
