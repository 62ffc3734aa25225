/*
 * Checks the root command from outside: which first arguments it accepts, which exit status a
 * leaf's error turns into, and what text reaches standard output and standard error. Most tests
 * build the real command tree, and those that need a controlled outcome add a small "probe leaf"
 * command whose result is fixed in advance. Output is captured around each call and compared
 * whole, so the order of result line and usage counts too. The last test runs the entry function
 * in child processes, because that function never returns.
 */
#include "zolvactl/cmd/root/root.h"

#include <gtest/gtest.h>

#include "zolvactl/output/result.h"

namespace zolvactl::cmd {
namespace {

// The real tree with one extra group whose leaf fails as asked.
std::unique_ptr<cli::Command> tree_with(Error outcome) {
  auto root = NewRootCmd();
  auto group = std::make_unique<cli::Command>(cli::CommandSpec{.use = "probe"});
  auto leaf = std::make_unique<cli::Command>(cli::CommandSpec{.use = "leaf"});
  // An int32 flag owned by the leaf itself, needed to compare its parse errors with those of a
  // flag inherited from above.
  leaf->flags().Int32("count", 'c', 0, "a count");
  // The leaf prints its result line and then returns the same error, so the tree run has only the
  // status and, for code 3, the usage left to add.
  leaf->run = [outcome](cli::Command& cmd, const cli::Args&) {
    zvoutput::OutputCommandResult(cmd, outcome);
    return outcome;
  };
  group->Add(std::move(leaf));
  root->Add(std::move(group));
  return root;
}

TEST(CheckFirstArg, CommandsAndAliasesOnly) {
  auto root = NewRootCmd();
  for (const char* ok :
       {"create", "c", "cre", "crt", "ls", "version", "completion", "re", "set", "__complete"}) {
    EXPECT_TRUE(CheckFirstArg(*root, {ok})) << ok;
  }
  EXPECT_TRUE(CheckFirstArg(*root, {}));
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(CheckFirstArg(*root, {"--format", "json", "list"}));
  EXPECT_FALSE(CheckFirstArg(*root, {"lst"}));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Unknown command --format\n"
            "Flags come after the command: zolvactl <command> --format\n"
            "Unknown command lst\n");
  // Usage goes to standard error once per refusal, hence twice here, while the "Unknown command"
  // lines go to standard output.
  EXPECT_EQ(err, root->UsageString() + root->UsageString());
}

TEST(IsRootHelpRequest, TheThreeWordsTheUsageAdvertises) {
  for (const char* word : {"--help", "-h", "help"}) {
    EXPECT_TRUE(IsRootHelpRequest({word})) << word;
    EXPECT_TRUE(IsRootHelpRequest({word, "list"})) << word;
  }
  for (const char* word : {"--h", "-help", "Help", "list", "--format", "-"}) {
    EXPECT_FALSE(IsRootHelpRequest({word})) << word;
  }
  // An empty list must give false without reading a first element.
  EXPECT_FALSE(IsRootHelpRequest({}));
  EXPECT_FALSE(IsRootHelpRequest({"list", "--help"}));  // the command's own help
}

TEST(ExecuteStatus, TheErrorsCodeAndTheUsageForSyntaxErrors) {
  auto root = tree_with(Error::Status(5, "gone"));
  testing::internal::CaptureStderr();
  EXPECT_EQ(ExecuteStatus(*root, {"probe", "leaf"}), 5);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Probe leaf failed: gone\n");

  // An error without a code ends with status 2.
  auto plain = tree_with(Error::Plain("no code"));
  testing::internal::CaptureStderr();
  EXPECT_EQ(ExecuteStatus(*plain, {"probe", "leaf"}), 2);
  // The text is dropped, but the capture has to be closed: googletest allows only one standard
  // error capture at a time.
  testing::internal::GetCapturedStderr();

  auto syntax = tree_with(Error::Status(3, "Requires no argument"));
  cli::Command* leaf = syntax->FindChild("probe")->FindChild("leaf");
  testing::internal::CaptureStderr();
  EXPECT_EQ(ExecuteStatus(*syntax, {"probe", "leaf"}), 3);
  // Code 3 is the case that adds the leaf's usage after the result line; the code 5 run above
  // expects the result line alone.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Probe leaf failed: Requires no argument\n" + leaf->UsageString());
}

TEST(FlagParseError, OwnNumberFlagsLoseTheDetail) {
  auto root = tree_with(Error());
  cli::Command* leaf = root->FindChild("probe")->FindChild("leaf");
  testing::internal::CaptureStderr();
  // "x" is no number, so parsing fails before the leaf runs. For the leaf's own flag the message
  // stops after "flag", whereas the inherited port flag below keeps the parse_int detail.
  EXPECT_EQ(ExecuteStatus(*root, {"probe", "leaf", "-c", "x"}), 3);
  EXPECT_EQ(
      testing::internal::GetCapturedStderr(),
      "Probe leaf failed: invalid argument \"x\" for \"-c, --count\" flag\n" + leaf->UsageString());
  // The value naming a local flag does not make the inherited flag local.
  testing::internal::CaptureStderr();
  EXPECT_EQ(ExecuteStatus(*root, {"probe", "leaf", "--daemon-port", "count"}), 3);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Probe leaf failed: invalid argument \"count\" for \"--daemon-port\" flag: "
            "parse_int: parsing \"count\": invalid syntax\n" +
                leaf->UsageString());
  testing::internal::CaptureStderr();
  // The "=" form has to give the same text as the value passed as a separate argument.
  EXPECT_EQ(ExecuteStatus(*root, {"probe", "leaf", "--daemon-port=x"}), 3);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Probe leaf failed: invalid argument \"x\" for \"--daemon-port\" flag: parse_int: "
            "parsing \"x\": invalid syntax\n" +
                leaf->UsageString());
}

TEST(Execute, PartialFailureEndsWith1001SeenAs233) {
  // An exit status keeps only the low 8 bits: 1001 - 3 * 256 = 233.
  auto root = tree_with(zvoutput::CommandPartialError("Failed to delete some DGs."));
  // EXPECT_EXIT runs the statement in a child process and matches the pattern against its standard
  // error, so the test itself survives the exit.
  EXPECT_EXIT(Execute(*root, {"zolvactl", "probe", "leaf"}), ::testing::ExitedWithCode(233),
              "Probe leaf failed: Failed to delete some DGs.");
  auto ok = tree_with(Error());
  EXPECT_EXIT(Execute(*ok, {"zolvactl", "probe", "leaf"}), ::testing::ExitedWithCode(0),
              "Probe leaf successfully.");
  // The same tree can be used again because each run happens in its own child. The program name
  // comes first here, unlike in the ExecuteStatus calls.
  EXPECT_EXIT(Execute(*ok, {"zolvactl", "nope"}), ::testing::ExitedWithCode(3), "Usage:");
  EXPECT_EXIT(Execute(*ok, {"zolvactl", "-h"}), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zolvactl::cmd
