/*
 * Checks the texts of result lines and envelopes byte for byte. The fixture builds a small command
 * tree, "create" with "drive_group" below it, and captures both output streams around a call. The
 * output format lives in the settings store, which outlasts a test, so set-up and tear-down reset
 * it.
 */
#include "zolvactl/output/result.h"

#include <gtest/gtest.h>

#include "zolvactl/utils/settings.h"

namespace zolvactl::zvoutput {
namespace {

struct Record {
  std::string Name;
  std::string Secret;  // hidden in JSON
  std::vector<uint32_t> Ids;
  bool null_ids = false;
};
// Found by the JSON library through the argument's namespace. It leaves Secret out, and null_ids
// lets a test tell a null list from an empty one.
void to_json(Json& json, const Record& r) {
  json = Json{{"Name", r.Name}};
  json["Ids"] = r.null_ids ? Json(nullptr) : Json(r.Ids);
}

struct Fixture : ::testing::Test {
  std::unique_ptr<cli::Command> group =
      std::make_unique<cli::Command>(cli::CommandSpec{.use = "create"});
  // Points into the tree owned by group, so it is valid as long as group lives.
  cli::Command* leaf = nullptr;
  // Static because OutputCommandResult takes the printer as a plain function pointer, which has no
  // fixture to count in. SetUp sets it back to zero.
  static inline int printed = 0;

  void SetUp() override {
    leaf = &group->Add(std::make_unique<cli::Command>(cli::CommandSpec{.use = "drive_group"}));
    settings::Set("format", "default");
    printed = 0;
  }
  void TearDown() override { settings::Unset("format"); }

  static void printer(cli::Command&, const Record& r) {
    ++printed;
    fmt::print(stdout, "name={}\n", r.Name);
  }

  // (stdout, stderr) of one output.
  template <class F>
  std::pair<std::string, std::string> capture(F f) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    f();
    // Both captures have to be ended here, as the next capture call starts them anew.
    std::string err = testing::internal::GetCapturedStderr();
    return {testing::internal::GetCapturedStdout(), err};
  }
};

TEST_F(Fixture, ResultLines) {
  EXPECT_EQ(ResultLine(*leaf, Error(), ""), "Create drive group successfully.");
  EXPECT_EQ(ResultLine(*leaf, Error(), "DG0"), "Create drive group DG0 successfully.");
  EXPECT_EQ(ResultLine(*leaf, Error::Status(5, "DG2 not found"), ""),
            "Create drive group failed: DG2 not found");
  // An empty message still leaves the colon and the blank after "failed".
  EXPECT_EQ(ResultLine(*leaf, Error::Status(9, ""), ""), "Create drive group failed: ");
  EXPECT_EQ(ResultLine(*leaf, Error::Plain("open x: denied"), "PD3"),
            "Create drive group PD3 failed: open x: denied");
  // The group has no parent, so the empty Command leaves the line starting with a blank.
  EXPECT_EQ(ResultLine(*group, Error(), ""), " create successfully.");
}

TEST_F(Fixture, ExtractCodeMessage) {
  EXPECT_EQ(ExtractCodeMessage(Error()).code, 0u);
  // A plain error carries no status code and gets 2, in contrast to the status errors below, which
  // keep their own.
  EXPECT_EQ(ExtractCodeMessage(Error::Plain("x")).code, 2u);
  EXPECT_EQ(ExtractCodeMessage(CommandPartialError("Failed to delete some {}.", "DGs")).code,
            1001u);
  EXPECT_EQ(ExtractCodeMessage(SyntaxError("a")).code, 3u);
  EXPECT_EQ(ExtractCodeMessage(NonExistError("DG{} not found", 4)).message, "DG4 not found");
  EXPECT_EQ(ExtractCodeMessage(GeneralError("g")).code, 9u);
}

TEST_F(Fixture, DefaultFormatCallsThePrinter) {
  Record r{"a<b", "s", {1}};
  // The printer writes "<" as it is; escaping belongs to the JSON path.
  auto [out, err] = capture([&] { OutputCommandResult(*leaf, Error(), r, printer); });
  EXPECT_EQ(err, "Create drive group successfully.\n");
  EXPECT_EQ(out, "name=a<b\n");
  EXPECT_EQ(printed, 1);
}

TEST_F(Fixture, JsonEnvelopeForSuccessFailureAndPartialFailure) {
  settings::Set("format", "json");
  Record r{"<a & b>", "hidden", {0, 2}};
  auto [out, err] = capture([&] { OutputCommandResult(*leaf, Error(), r, printer); });
  EXPECT_EQ(err, "Create drive group successfully.\n");
  // Name comes before Ids because ordered_json keeps insertion order. The escapes appear inside
  // the text alone, and Secret is absent.
  EXPECT_EQ(out,
            "{\n"
            "    \"ErrorCode\": 0,\n"
            "    \"ErrorMessage\": \"\",\n"
            "    \"Result\": {\n"
            "        \"Name\": \"\\u003ca \\u0026 b\\u003e\",\n"
            "        \"Ids\": [\n"
            "            0,\n"
            "            2\n"
            "        ]\n"
            "    }\n"
            "}\n");
  // The JSON format replaces the printer, so it must not have run.
  EXPECT_EQ(printed, 0);

  // A partial failure carries an error code and a result together. With null_ids set, Ids is
  // written as null and not as an empty list.
  Record partial{"p", "", {}, true};
  auto [out2, err2] = capture([&] {
    OutputCommandResult(*leaf, CommandPartialError("Failed to delete some DGs."), partial, printer);
  });
  EXPECT_EQ(err2, "Create drive group failed: Failed to delete some DGs.\n");
  EXPECT_EQ(out2,
            "{\n    \"ErrorCode\": 1001,\n    \"ErrorMessage\": \"Failed to delete some DGs.\",\n"
            "    \"Result\": {\n        \"Name\": \"p\",\n        \"Ids\": null\n    }\n}\n");

  // The overload without a result passes nullopt, which becomes "Result": null.
  auto [out3, err3] = capture([&] { OutputCommandResult(*leaf, Error::Status(14, "x>y")); });
  EXPECT_EQ(out3,
            "{\n    \"ErrorCode\": 14,\n    \"ErrorMessage\": \"x\\u003ey\",\n"
            "    \"Result\": null\n}\n");
}

TEST_F(Fixture, JsonTextReplacesInvalidUtf8) {
  // The byte ff cannot occur in UTF-8; the three expected bytes encode the replacement character
  // U+FFFD.
  EXPECT_EQ(JsonText(Json("a\xff")), "\"a\xef\xbf\xbd\"");
  EXPECT_EQ(JsonText(Json::array()), "[]");
}

TEST_F(Fixture, ShortLinesNeverWriteJson) {
  settings::Set("format", "json");
  // These helpers return the error they print, so a caller can report and return in one step. Even
  // with the format set to json, standard output stays empty.
  auto [out, err] = capture([&] {
    Error e = PrintCommandResult(*leaf, Error(), "DG{}", 0);
    EXPECT_FALSE(e);
    Error c = PrintOperationCanceled(*leaf, "operation canceled");
    EXPECT_EQ(c.code(), 1u);
    Error s = PrintSyntaxError(*leaf, "{}", "bad");
    EXPECT_EQ(s.code(), 3u);
    Error g = PrintGeneralError(*leaf, "Invalid selection: {}", 7);
    EXPECT_EQ(g.code(), 9u);
  });
  EXPECT_EQ(out, "");
  EXPECT_EQ(err,
            "Create drive group DG0 successfully.\n"
            "Create drive group failed: operation canceled\n"
            "Create drive group failed: bad\n"
            "Create drive group failed: Invalid selection: 7\n");
}

TEST_F(Fixture, FailedIdStatusJson) {
  // The conversion goes through to_json, and dump() without arguments writes one compact line with
  // the keys in the order given there.
  Json j = FailedIdStatus{1, 9, "DG1 still has 2VD(s)"};
  EXPECT_EQ(j.dump(), R"J({"Id":1,"ErrorCode":9,"ErrorMessage":"DG1 still has 2VD(s)"})J");
}

}  // namespace
}  // namespace zolvactl::zvoutput
