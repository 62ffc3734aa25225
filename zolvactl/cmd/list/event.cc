// list event: the service's event log as text lines, oldest first.
#include "zolvactl/cmd/list/event.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "zolvactl/cmd/call.h"
#include "zolvactl/cmd/list/list.h"
#include "zolvactl/output/size_time_text.h"
#include "zolvactl/utils/numbers.h"
#include "zolvactl/utils/regular_file.h"
#include "zolvactl/utils/text.h"

namespace zolvactl::cmd {
namespace {

// One listed event. Message is the finished line with time and severity already in it, which is
// why the text output prints nothing else.
struct EventInfo {
  uint64_t Id = 0, Epoch = 0;
  std::string Severity;
  uint64_t MessageVersion = 0, EventType = 0;
  std::string Message;
};

void to_json(zvoutput::Json& json, const EventInfo& e) {
  json = zvoutput::Json{{"Id", e.Id},
                        {"Epoch", e.Epoch},
                        {"Severity", e.Severity},
                        {"MessageVersion", e.MessageVersion},
                        {"EventType", e.EventType},
                        {"Message", e.Message}};
}

void PrintListEventResult(cli::Command&, const std::vector<EventInfo>& events) {
  if (events.empty()) {
    fmt::print(stderr, "No events can be listed\n");
    return;
  }
  for (const auto& e : events) fmt::print(stdout, "{}\n", e.Message);
}

// Redirects the output, checks the flags, loads the message templates, and only then asks the
// service. Each event is turned into its final line before sorting, so both output forms work on
// the same rows.
Error ListEventRun(cli::Command& cmd, const cli::Args&) {
  const std::string& output = cmd.GetString("output");
  if (!output.empty()) {
    std::string why;
    int fd = zvutils::OpenOutputFile(output, &why);
    if (fd < 0) return Fail(cmd, Error::Plain(fmt::format("open {}: {}", output, why)));
    // Text still in the buffer belongs to the old standard output; without the flush it would end
    // up in the file. After dup2 descriptor 1 refers to the file itself, so fd is no longer
    // needed.
    std::fflush(stdout);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  auto severity = EventSeverityValue(cmd.GetString("severity"));
  if (severity.err) return Fail(cmd, severity.err);
  int64_t now = std::time(nullptr);
  // Without flags the range is the last year up to now; a flag that is given replaces its own end
  // only.
  int64_t start = YearBefore(now), end = now;
  for (auto [flag, value] : {std::pair{"start-time", &start}, std::pair{"end-time", &end}}) {
    if (!cmd.Changed(flag)) continue;
    auto parsed = ParseUTCDateTime(cmd.GetString(flag));
    if (parsed.err) return Fail(cmd, parsed.err);
    *value = parsed.value;
  }

  auto l10n = zvutils::GetEventL10nMap();
  if (l10n.err && l10n.damaged) {
    // The events are still listed: the service's own notes (among them the one about this very
    // file) carry their text; the others are shown without theirs.
    fmt::print(stderr, "Warning: {}; the events are listed without their texts\n",
               l10n.err.message());
    // Drops the error and anything read so far, so ProcessMessage finds no template and leaves
    // those texts empty.
    l10n = {};
  } else if (l10n.err) {
    fmt::print(stderr, "Get Event List failed: {}\n", l10n.err.message());
    return Fail(cmd, l10n.err);
  }
  zvapi::EventListRequest request;
  request.set_starttime(uint64_t(start));
  request.set_endtime(uint64_t(end));
  request.set_severity(zvapi::EventSeverity(severity.value));
  zvapi::EventListReply reply;
  Error err = CallService(&zvapi::ZolvaAPI::StubInterface::EventList, request, &reply);
  if (err) return Fail(cmd, err);
  std::vector<EventInfo> events;
  for (const auto& e : reply.event_list()) {
    std::map<std::string, std::string> keys(e.event_keys().begin(), e.event_keys().end());
    std::string name = SeverityName(e.severity());
    events.push_back(
        {e.id(), e.epoch(), name, e.message_version(), e.event_type(),
         ProcessMessage(name, e.epoch(), e.event_type(), keys, e.message_version(), l10n.map)});
  }
  // Events of the same second are ordered by id: (epoch 100, id 7), (100, 3), (90, 9) come out as
  // ids 9, 3, 7.
  std::stable_sort(events.begin(), events.end(), [](const auto& a, const auto& b) {
    return a.Epoch != b.Epoch ? a.Epoch < b.Epoch : a.Id < b.Id;
  });
  zvoutput::OutputCommandResult(cmd, Error(), events, PrintListEventResult);
  return Error();
}

}  // namespace

Parsed<int32_t> EventSeverityValue(const std::string& text) {
  std::string lower = text;
  // The cast matters: tolower is undefined for negative values, which a plain char can hold for
  // bytes above 127.
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (lower.empty()) return {0, Error()};
  if (lower == "info") return {10, Error()};
  if (lower == "warn" || lower == "warning") return {20, Error()};
  if (lower == "critical") return {40, Error()};
  if (lower == "fatal") return {50, Error()};
  // The word "error" ends here as well, although SeverityName has a name for 30.
  return {0, zvoutput::SyntaxError("Unknown severity: {}", text)};
}

namespace {

// One number of the time text, read as the C library's strptime reads its fields: blanks
// before it are skipped, then at least one digit and at most `width`, stopping before a digit
// that would take the number past `high`; false when there is no digit or the number lies
// outside low..high.
bool ReadField(const char*& p, int low, int high, int width, int* out) {
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  if (*p < '0' || *p > '9') return false;
  int value = 0;
  // With high 31, "40" stops after the 4, because 40 would be too large; the 0 stays unread and
  // makes the caller's next step fail. With high 12, "13" is read whole, since 10 still fits, and
  // the range check rejects it.
  do {
    value = value * 10 + (*p++ - '0');
  } while (--width > 0 && value * 10 <= high && *p >= '0' && *p <= '9');
  *out = value;
  return value >= low && value <= high;
}

// The days from 1970-01-01 to the date of the proleptic Gregorian calendar; a day past the end
// of its month counts on into the next (February 31 is March 3 or 2).
int64_t DaysFromCivil(int64_t year, int month, int day) {
  // The year is counted from March, so January and February belong to the year before and a leap
  // day comes last.
  year -= month <= 2 ? 1 : 0;
  // Rounds down for negative years too: January of year 0 becomes year -1, which gives era -1 and
  // year_of_era 399. Plain division would give era 0 and a negative year_of_era.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t year_of_era = year - era * 400;  // 0..399
  // The days before a month counted from March: May is 2, and (153 * 2 + 2) / 5 = 61, the 31 days
  // of March plus the 30 of April.
  const int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // An era of 400 years has 146097 days. For 1970-01-01 the year is 1969, era 4, year_of_era 369
  // and day_of_year 306, so day_of_era is 135080; 584388 + 135080 - 719468 = 0.
  return era * 146097 + day_of_era - 719468;
}

}  // namespace

Parsed<int64_t> ParseUTCDateTime(const std::string& text) {
  Error bad =
      zvoutput::SyntaxError("Parsing datetime \"{}\" as \"yyyy-MM-dd hh:mm:ss\" failed\n", text);
  // yyyy-MM-dd hh:mm:ss: the dashes and colons exactly, any blanks (or none) between the date
  // and the time; seconds up to 61 (leap seconds), which count on into the next minute.
  const char* p = text.c_str();
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // Moves on only when the character matches, so p never passes the terminating null.
  auto literal = [&p](char c) { return *p == c ? (++p, true) : false; };
  // The checks share p and must run in the order of the text; the first failure ends the chain.
  // The last test rejects anything after the seconds.
  if (!ReadField(p, 0, 9999, 4, &year) || !literal('-') || !ReadField(p, 1, 12, 2, &month) ||
      !literal('-') || !ReadField(p, 1, 31, 2, &day) || !ReadField(p, 0, 23, 2, &hour) ||
      !literal(':') || !ReadField(p, 0, 59, 2, &minute) || !literal(':') ||
      !ReadField(p, 0, 61, 2, &second) || *p != '\0')
    return {0, bad};
  // No time zone enters here. 1970-01-02 00:00:61 gives 1 * 86400 + 61 = 86461, one second into
  // the next minute.
  return {DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second, Error()};
}

int64_t YearBefore(int64_t now) {
  std::time_t t = std::time_t(now);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  tm.tm_year -= 1;
  // Makes mktime work out whether summer time holds on the earlier date, which can differ from
  // today. It also normalises the date: February 29 of 2024 becomes March 1 of 2023.
  tm.tm_isdst = -1;
  return int64_t(std::mktime(&tm));
}

std::string SeverityName(int severity) {
  switch (severity) {
    case 10:
      return "INFO";
    case 20:
      return "WARNING";
    case 30:
      return "ERROR";
    case 40:
      return "CRITICAL";
    case 50:
      return "FATAL";
    default:
      return "UNKNOWN";
  }
}

std::string ProcessMessage(const std::string& severity, uint64_t epoch, uint64_t event_type,
                           const std::map<std::string, std::string>& keys, uint64_t message_version,
                           const zvutils::ZolvaEventMap& l10n) {
  std::string message;
  // An unknown type or version, or a type 0 event without "detail", leaves the message empty; the
  // line still appears with its time and severity.
  if (event_type != 0) {
    // Both levels of the map are keyed by decimal text, so type 20009 is looked up as "20009".
    auto event = l10n.find(std::to_string(event_type));
    if (event != l10n.end()) {
      auto text = event->second.Messages.find(std::to_string(message_version));
      if (text != event->second.Messages.end()) {
        message = zvutils::ParseAndReplace(text->second, keys);
      }
    }
  } else if (auto detail = keys.find("detail"); detail != keys.end()) {
    message = detail->second;
  }
  return fmt::format("[{}][{}] {}", zvoutput::TimeText(int64_t(epoch)), severity, message);
}

std::unique_ptr<cli::Command> NewListEventCmd() {
  auto cmd = std::make_unique<cli::Command>(cli::CommandSpec{
      .use = "event",
      .aliases = {"ev"},
      .short_text = "List events",
      .long_text = "List events",
      .example = "  # List the events of November 2023\n"
                 "    zolvactl list event --start-time=\"2023-11-01 00:00:00\" "
                 "--end-time=\"2023-11-30 00:00:00\"\n\n"
                 "  # List warnings and more severe events\n"
                 "    zolvactl list event -s WARN",
  });
  // The empty default becomes severity 0 in EventSeverityValue.
  cmd->flags().String("severity", 's', "",
                      "Filter events by severity, severity levels: Fatal, Critical, Warning, Info");
  // The empty defaults of the two time flags are never parsed, because ListEventRun reads them
  // only when they were given.
  cmd->flags().String("start-time", 0, "", "Filter events by UTC datetime \"yyyy-MM-dd hh:mm:ss\"");
  cmd->flags().String("end-time", 0, "", "Filter events by UTC datetime \"yyyy-MM-dd hh:mm:ss\"");
  cmd->flags().String("output", 'o', "", "Output to a file");
  cmd->run = ListEventRun;
  return cmd;
}

}  // namespace zolvactl::cmd
