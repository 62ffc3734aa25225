/*
 * Turns the words typed after a consistency-check command into API enum values and a start time. A
 * schedule is looked up in a table that also tells whether the mode needs a date and hour; those
 * are checked part by part and then converted to epoch seconds in local time. Policies have two
 * entry points, one for a bare word and one for a whole argument list, the second relying on the
 * first. Failures come back in the err field of the result, so callers must test it before using
 * the other fields.
 */
#include "zolvactl/cmd/set/cc_words.h"

#include <ctime>

#include "zolvactl/output/errors.h"
#include "zolvactl/utils/numbers.h"
#include "zolvactl/utils/text.h"

namespace zolvactl::cmd {
namespace {

struct ModeWord {
  const char* word;
  zvapi::CCScheduleMode mode;
  bool timed;
};
constexpr ModeWord kModes[] = {
    {"off", zvapi::CCS_OFF, false},      {"continuously", zvapi::CCS_CONTINUOUSLY, false},
    {"hourly", zvapi::CCS_HOURLY, true}, {"daily", zvapi::CCS_DAILY, true},
    {"weekly", zvapi::CCS_WEEKLY, true}, {"monthly", zvapi::CCS_MONTHLY, true},
};

// The value is written even when the check fails, so it may be used only after a true result.
bool InRange(const std::string& text, int64_t low, int64_t high, int64_t& value) {
  auto parsed = ParseInt(text, 32);
  value = parsed.value;
  return !parsed.err && value >= low && value <= high;
}

}  // namespace

ScheduledMode parseScheduledMode(const std::vector<std::string>& args) {
  ScheduledMode out;
  const ModeWord* found = nullptr;
  // A missing mode word becomes an empty string, which matches no table entry and is refused as
  // unknown.
  std::string word = args.size() > 1 ? args[1] : "";
  for (const auto& m : kModes) {
    if (word == m.word) found = &m;
  }
  if (!found) return {out.mode, 0, zvoutput::SyntaxError("Unknown schedule_mode value: {}", word)};
  out.mode = found->mode;
  if (!found->timed) {
    if (args.size() != 2) out.err = zvoutput::SyntaxError("Need exactly 2 arguments");
    return out;
  }
  if (args.size() != 4) {
    out.err = zvoutput::SyntaxError("Need exactly 4 arguments");
    return out;
  }
  auto parts = Split(args[2], "/");
  if (parts.size() != 3) {
    out.err = zvoutput::SyntaxError("Failed to parse date: {}", args[2]);
    return out;
  }
  // Left unset on purpose: the chain below fills them in order and stops at the first bad part,
  // and the return on error comes before any of them is read.
  int64_t year, month, day, hour;
  if (!InRange(parts[0], kMinDateYear, kMaxDateYear, year)) {
    out.err = zvoutput::SyntaxError("Invalid year: {}", parts[0]);
  } else if (!InRange(parts[1], 1, 12, month)) {
    out.err = zvoutput::SyntaxError("Invalid month: {}", parts[1]);
  } else if (!InRange(parts[2], 1, 31, day)) {
    out.err = zvoutput::SyntaxError("Invalid day: {}", parts[2]);
  } else if (!InRange(args[3], 0, 23, hour)) {
    out.err = zvoutput::SyntaxError("Invalid hour: {}", args[3]);
  }
  if (out.err) return out;
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so 2022/05 is stored as 122 and 4.
  tm.tm_year = int(year - 1900);
  tm.tm_mon = int(month - 1);
  tm.tm_mday = int(day);
  tm.tm_hour = int(hour);
  // A negative value lets mktime work out whether daylight saving time applies on that date.
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  // mktime would quietly turn 2023/02/29 into March 1, so the typed date is checked on its own as
  // well; -1 is how mktime reports failure.
  if (!IsCalendarDate(year, month, day) || t == std::time_t(-1)) {
    out.err = zvoutput::SyntaxError("Invalid date: {}", args[2]);
    return out;
  }
  out.base_epoch = int64_t(t);
  return out;
}

PolicyWord parsePolicy(const std::string& word) {
  if (word.empty()) return {zvapi::CCP_NONE, Error()};
  if (word == "stop_on_error") return {zvapi::CCP_STOP_ON_ERROR, Error()};
  if (word == "auto_fix") return {zvapi::CCP_AUTO_FIX, Error()};
  return {zvapi::CCP_NONE, zvoutput::SyntaxError("Unknown consistency check policy: {}", word)};
}

PolicyWord parsePolicy(const std::vector<std::string>& args) {
  if (args.size() != 2) return {zvapi::CCP_NONE, zvoutput::SyntaxError("Need exactly 2 arguments")};
  // An empty word has to be refused here, since the overload for a bare word takes it as CCP_NONE
  // without an error.
  if (args[1].empty()) {
    return {zvapi::CCP_NONE, zvoutput::SyntaxError("Unknown consistency check policy: ")};
  }
  return parsePolicy(args[1]);
}

}  // namespace zolvactl::cmd
