/*
 * Checks the built-in text byte for byte and entry by entry, the parser's rules on versions,
 * severities, shared codes and broken input, and the loader's fallback. Most tests feed small JSON
 * texts straight to parse_event_catalogue and inspect both resulting tables; the last goes through
 * load_event_catalogue with a path that must not exist on the test machine. The expected numbers
 * for the built-in text have to change together with the text itself.
 */
#include "zolvaserver/events/event_catalogue.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "zolvaserver/events/builtin_event_catalogue.h"

namespace zolva {
namespace {

TEST(BuiltinCatalogue, Holds74CompactEntries) {
  const std::string& text = builtin_event_catalogue();
  EXPECT_EQ(text.size(), 13656u);
  // ordered_json keeps members in the order of the text, so dump gives the same bytes back if
  // there is no extra blank or unusual escape. The plain json type would sort the keys and the
  // comparison would fail.
  EXPECT_EQ(nlohmann::ordered_json::parse(text).dump(), text);  // compact: no blanks between tokens
  EventCatalogue catalogue;
  std::string error;
  ASSERT_TRUE(parse_event_catalogue(text, catalogue, error)) << error;
  EXPECT_EQ(catalogue.event_json.size(), 74u);
  // Equal sizes for both tables show that no two entries share a code, since a shared one would
  // leave event_types smaller than event_json.
  EXPECT_EQ(catalogue.event_types.size(), 74u);
  for (const auto& [code, type] : catalogue.event_types) EXPECT_EQ(type.version, 0u) << code;

  const EventType& deleted = catalogue.event_types.at(10008);
  EXPECT_EQ(deleted.severity, 10);
  EXPECT_EQ(deleted.message, "Physical Drive ${pd_id} has been deleted.");
  EXPECT_EQ(catalogue.event_types.at(20000).severity, 50);  // fatal
  EXPECT_EQ(catalogue.event_types.at(10001).severity, 40);  // critical
  EXPECT_EQ(catalogue.event_types.at(10000).severity, 20);  // warning
  EXPECT_EQ(catalogue.event_types.at(0).message, "");

  const zvapi::EventJsonEntity& smart = catalogue.event_json.at("qv.raid.pd.smart_read_only");
  EXPECT_EQ(smart.code(), 10015u);
  EXPECT_EQ(smart.severity(), "critical");
  ASSERT_EQ(smart.messages().size(), 1u);
  EXPECT_EQ(smart.messages().at("0"),
            "All of the media of Physical Drive ${pd_id} has been placed in read only mode. "
            "Critical Warning error code: ${error_code}.");

  // The code groups of the catalogue.
  std::set<uint64_t> expected;
  // The groups add up to the 74 entries: 1 + 20 + 31 + 2 + 8 + 12. Codes 20031 to 20034 are a gap,
  // which is why 20035 and 20036 are inserted singly.
  expected.insert(0);
  for (uint64_t c = 10000; c <= 10019; ++c) expected.insert(c);
  for (uint64_t c = 20000; c <= 20030; ++c) expected.insert(c);
  expected.insert(20035);
  expected.insert(20036);
  for (uint64_t c = 30000; c <= 30007; ++c) expected.insert(c);
  for (uint64_t c = 40001; c <= 40012; ++c) expected.insert(c);
  std::set<uint64_t> codes;
  for (const auto& [code, type] : catalogue.event_types) codes.insert(code);
  // Comparing whole sets catches a code that is absent as well as one that was not expected.
  EXPECT_EQ(codes, expected);
}

// One entry carries four version names that reduce to three numbers: "0" and "00" give 0, " 1x"
// gives 1 and "2" gives 2. The highest, 2, must supply the message.
TEST(ParseEventCatalogue, VersionsAndSeverities) {
  EventCatalogue catalogue;
  std::string error;
  ASSERT_TRUE(parse_event_catalogue(
      R"({"qv.raid.pd.created":{"code":10007,"severity":"Warning",)"
      R"("messages":{"0":"old ${pd_id}","2":"new ${pd_id}"," 1x":"one","00":"zero"}}})",
      catalogue, error))
      << error;
  const EventType& type = catalogue.event_types.at(10007);
  EXPECT_EQ(type.version, 2u);
  EXPECT_EQ(type.message, "new ${pd_id}");
  EXPECT_EQ(type.severity, 10);  // "Warning" is no severity text
  const auto& messages = catalogue.event_json.at("qv.raid.pd.created").messages();
  EXPECT_EQ(messages.size(), 3u);  // "00" and "0" are both version "0"
  EXPECT_EQ(messages.at("1"), "one");
  EXPECT_EQ(messages.at("2"), "new ${pd_id}");
  // The entity must return the original word even though the store's number for it is 10.
  EXPECT_EQ(catalogue.event_json.at("qv.raid.pd.created").severity(), "Warning");
}

// The text puts b.key first on purpose: if entries were taken in written order, a.key would come
// last and win. Sorted order visits a.key first, so b.key overwrites it and severity 30 for
// "error" remains.
TEST(ParseEventCatalogue, SameCodeTwiceLaterKeyWins) {
  EventCatalogue catalogue;
  std::string error;
  ASSERT_TRUE(
      parse_event_catalogue(R"({"b.key":{"code":5,"severity":"error","messages":{"0":"from b"}},)"
                            R"("a.key":{"code":5,"severity":"info","messages":{"0":"from a"}}})",
                            catalogue, error));
  EXPECT_EQ(catalogue.event_types.size(), 1u);
  EXPECT_EQ(catalogue.event_types.at(5).message, "from b");
  EXPECT_EQ(catalogue.event_types.at(5).severity, 30);
  EXPECT_EQ(catalogue.event_json.size(), 2u);
}

TEST(ParseEventCatalogue, BreachesFailTheWholeLoad) {
  // The samples follow the parser's checks: syntax and top level first, then the entry, its code,
  // severity and messages, and the version names. The 20-digit name exceeds 64 bits. The sample
  // with "ok" and "z" shows that one bad entry fails the load although a good one precedes it.
  const std::vector<std::string> broken = {
      "",
      "{",
      "[]",
      R"({"k":1})",
      R"({"k":{"severity":"info","messages":{"0":"m"}}})",
      R"({"k":{"code":"1","severity":"info","messages":{"0":"m"}}})",
      R"({"k":{"code":-1,"severity":"info","messages":{"0":"m"}}})",
      R"({"k":{"code":1.5,"severity":"info","messages":{"0":"m"}}})",
      R"({"k":{"code":1,"messages":{"0":"m"}}})",
      R"({"k":{"code":1,"severity":10,"messages":{"0":"m"}}})",
      R"({"k":{"code":1,"severity":"info"}})",
      R"({"k":{"code":1,"severity":"info","messages":[]}})",
      R"({"k":{"code":1,"severity":"info","messages":{}}})",
      R"({"k":{"code":1,"severity":"info","messages":{"0":5}}})",
      R"({"k":{"code":1,"severity":"info","messages":{"v1":"m"}}})",
      R"({"k":{"code":1,"severity":"info","messages":{"-1":"m"}}})",
      R"({"k":{"code":1,"severity":"info","messages":{"99999999999999999999":"m"}}})",
      R"({"k":{"code":1,"severity":"info","messages":{"01":"m"}}})",  // no text under "1"
      R"({"ok":{"code":1,"severity":"info","messages":{"0":"m"}},"z":{"code":2}})",
      // A number beyond a double: the JSON reader refuses it as out of range, not as syntax.
      R"({"k":{"code":1e999,"severity":"info","messages":{"0":"m"}}})",
  };
  for (const std::string& text : broken) {
    // Fresh objects for each sample keep a reason left by the previous one from satisfying the
    // check that error is filled.
    EventCatalogue catalogue;
    std::string error;
    EXPECT_FALSE(parse_event_catalogue(text, catalogue, error)) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
}

TEST(LoadEventCatalogue, UnreadableFileFallsBackToBuiltin) {
  EventCatalogue catalogue;
  // The load must still return true, because an unreadable file is no failure as long as the
  // built-in text parses. The count of 74 below then shows that this text was the one served.
  ASSERT_TRUE(load_event_catalogue(catalogue, "C:/no/such/folder/en-us.json"));
  EXPECT_EQ(catalogue.event_json.size(), 74u);
}

}  // namespace
}  // namespace zolva
