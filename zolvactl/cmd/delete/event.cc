// delete event: events before a date, or all but the newest entries.
#include <ctime>

#include "zolvactl/cmd/call.h"
#include "zolvactl/cmd/delete/delete.h"
#include "zolvactl/utils/numbers.h"
#include "zolvactl/utils/text.h"

namespace zolvactl::cmd {

Parsed<int64_t> ParseDeleteDate(const std::string& date) {
  // Built up front because two early returns share it: a wrong number of parts, and a part that
  // does not parse as a number.
  Error bad = zvoutput::SyntaxError("Failed to parse date: {}", date);
  auto parts = Split(date, "/");
  if (parts.size() != 3) return {0, bad};
  int64_t values[3];
  for (int i = 0; i < 3; ++i) {
    auto v = ParseInt(parts[i], 32);
    if (v.err) return {0, bad};
    values[i] = v.value;
  }
  // A month or day out of range is refused, not carried over into another date.
  if (!IsCalendarDate(values[0], values[1], values[2])) {
    return {0, zvoutput::SyntaxError("Invalid date: {}", date)};
  }
  // Zero-initialised, so hour, minute and second stay 0, which makes the result midnight. tm_year
  // counts from 1900 and tm_mon from 0: 2022/05/20 is stored as 122, 4 and 20.
  std::tm tm{};
  tm.tm_year = int(values[0] - 1900);
  tm.tm_mon = int(values[1] - 1);
  tm.tm_mday = int(values[2]);
  // A negative value makes mktime work out whether daylight saving time applies on that day. A
  // fixed 0 would put summer dates off by the zone's daylight saving shift.
  tm.tm_isdst = -1;
  return {int64_t(std::mktime(&tm)), Error()};
}

namespace {

Error DeleteEventRun(cli::Command& cmd, const cli::Args&) {
  int32_t entries = cmd.GetInt32("entries");
  // -1 is the flag's default and stands for "not given", so it passes here and is handled below. 0
  // is a real value: keep no entries.
  if (entries < -1) {
    return Fail(cmd, zvoutput::SyntaxError("Argument 'max_entries' cannot be negative"));
  }
  int64_t epoch = 0;
  // Whether the flag was given decides, not whether its text is empty, so an explicit empty date
  // is still parsed and then refused for its form.
  if (const auto& date = cmd.GetString("date"); cmd.Changed("date")) {
    auto parsed = ParseDeleteDate(date);
    if (parsed.err) return Fail(cmd, parsed.err);
    epoch = parsed.value;
  } else if (entries == -1) {
    return Fail(cmd, zvoutput::SyntaxError("Requires at least 1 argument(s)"));
  }
  zvapi::EventDeleteRequest request;
  // Both fields are sent in either case: epoch is 0 when no date was given, and entries is -1 when
  // no count was given.
  request.set_epoch(epoch);
  request.set_entries(entries);
  zvapi::Void reply;
  return Fail(cmd, CallService(&zvapi::ZolvaAPI::StubInterface::EventDelete, request, &reply));
}

}  // namespace

std::unique_ptr<cli::Command> NewDeleteEventCmd() {
  auto cmd = std::make_unique<cli::Command>(cli::CommandSpec{
      .use = "event",
      .aliases = {"ev"},
      .short_text = "Delete event entries",
      .long_text = "Delete event entries",
      .example = "  # Keep the latest 1000 entries\n"
                 "    zolvactl delete event -e 1000\n\n"
                 "  # Delete the entries older than 2022/05/20\n"
                 "    zolvactl delete event -d 2022/05/20\n\n"
                 "  # Delete all events\n"
                 "    zolvactl delete event -e 0",
  });
  cmd->flags().String("date", 'd', "", "Delete event entries before the date.");
  cmd->flags().Int32("entries", 'e', -1, "Keep the latest number of entries.");
  cmd->run = DeleteEventRun;
  return cmd;
}

}  // namespace zolvactl::cmd
