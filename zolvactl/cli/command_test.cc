/*
 * Exercises command lookup, flag parsing, execution and usage texts on one small tree of a root, a
 * group and a leaf. The steps append their names to a trace, which shows both which of them ran
 * and in what order. Parsing writes into the tree's own flags, so tests build a new Tree where
 * earlier values or trace entries would blur the result. Output that execution prints is captured
 * from stdout and compared with the command's own help text.
 */
#include "zolvactl/cli/command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zolvactl::cli {
namespace {

using ::testing::ElementsAre;

// root (persistent: --port int32, --format string) > group (alias g) > leaf (alias l)
struct Tree {
  std::unique_ptr<Command> root;
  // Borrowed pointers to nodes that root owns, valid as long as root is.
  Command* group = nullptr;
  Command* leaf = nullptr;
  std::vector<std::string> trace;

  // The steps capture this, so a Tree must stay where it was built: after a move they would still
  // write to the old object's trace.
  Tree() {
    root = std::make_unique<Command>(CommandSpec{.use = "tool", .long_text = "The tool."});
    root->persistent_flags().Int32("port", 0, 50056, "the port");
    root->persistent_flags().String("format", 0, "default", "output format");
    // The root can run by itself, while the group below gets no run step and therefore answers
    // with its help.
    root->run = step("root.run");
    root->persistent_pre_run = step("root.ppre");
    root->persistent_post_run = step("root.ppost");
    auto g = std::make_unique<Command>(
        CommandSpec{.use = "group", .aliases = {"g"}, .short_text = "A group"});
    auto l = std::make_unique<Command>(CommandSpec{
        .use = "leaf <ID>", .aliases = {"l"}, .short_text = "A leaf", .example = "  tool g l 1"});
    l->flags().Bool("quiet", 'q', false, "no dots");
    l->flags().Bool("force", 'f', false, "force it");
    l->flags().Int32("node", 'n', -1, "a node");
    // Hidden flags still parse, as --name=n shows further down, but the usage layout must not list
    // them.
    l->flags().String("name", 's', "", "a name").set_hidden();
    l->flags().StringList("ids", 'i', "some ids");
    l->pre_run = step("leaf.pre");
    l->run = [this](Command&, const Args& args) {
      trace.push_back("leaf.run " + std::to_string(args.size()));
      positional = args;
      return fail_run ? Error::Status(5, "gone") : Error();
    };
    // The raw pointers are taken before the moves below leave l and g empty.
    leaf = l.get();
    g->Add(std::move(l));
    group = g.get();
    root->Add(std::move(g));
  }
  Step step(std::string name) {
    // The name is captured by value because the parameter is gone by the time the step runs.
    return [this, name](Command&, const Args&) {
      trace.push_back(name);
      return Error();
    };
  }
  Args positional;
  bool fail_run = false;
};

TEST(FindCommand, WordsFlagsAndAliases) {
  Tree t;
  // From the group, --port is an inherited int32 flag, so 7 is skipped as its value and "l" is the
  // next command word. On the leaf -q is a bool, so 3 counts as a word, but it names no child and
  // stays in rest.
  auto found = FindCommand(*t.root, {"g", "--port", "7", "l", "-q", "3"});
  EXPECT_EQ(found.command, t.leaf);
  EXPECT_THAT(found.rest, ElementsAre("--port", "7", "-q", "3"));
  // The search stops at the first word that is not a child, so the later "leaf" is not considered;
  // in the next check "--" stops it at the root.
  EXPECT_EQ(FindCommand(*t.root, {"group", "nope", "leaf"}).command, t.group);
  EXPECT_EQ(FindCommand(*t.root, {"--", "group"}).command, t.root.get());
}

TEST(ParseFlags, Forms) {
  // In "-qn5" q is set first and n takes the remaining "5". A value may start with a dash, as in
  // --node -2. Words such as "-1" and "-5-7" are positional because a digit follows the dash, and
  // after "--" even -q is, which leaves node at its default of -1.
  struct Case {
    std::vector<std::string> args;
    bool quiet;
    int32_t node;
    std::vector<std::string> positional;
  } cases[] = {
      {{"--quiet", "--node=3", "x"}, true, 3, {"x"}},
      {{"-q", "-n", "4"}, true, 4, {}},
      {{"-qn5"}, true, 5, {}},
      {{"-qn=6", "y"}, true, 6, {"y"}},
      {{"--quiet=false", "--node", "-2"}, false, -2, {}},
      {{"-1", "-5-7", "--", "-q", "--node"}, false, -1, {"-1", "-5-7", "-q", "--node"}},
      {{"-"}, false, -1, {"-"}},
  };
  for (const auto& c : cases) {
    Tree t;
    auto parsed = ParseFlags(*t.leaf, c.args);
    ASSERT_TRUE(parsed.ok) << parsed.error.message;
    EXPECT_EQ(t.leaf->GetBool("quiet"), c.quiet);
    EXPECT_EQ(t.leaf->GetInt32("node"), c.node);
    EXPECT_EQ(parsed.positional, c.positional);
  }
}

TEST(ParseFlags, ListsAccumulateAndInheritedFlagsApply) {
  Tree t;
  auto parsed = ParseFlags(*t.leaf, {"--ids", "0-2,5", "-i", "7", "--port", "9", "--name=n"});
  ASSERT_TRUE(parsed.ok);
  // The comma splits "0-2,5" into two entries and -i appends a third; the range itself stays as
  // text.
  EXPECT_THAT(t.leaf->GetStringList("ids"), ElementsAre("0-2", "5", "7"));
  EXPECT_EQ(t.leaf->GetInt32("port"), 9);
  // Leaf and root reach the same Flag object, so a value parsed for the leaf shows at the root.
  EXPECT_EQ(t.root->GetInt32("port"), 9);
  EXPECT_TRUE(t.leaf->Changed("name"));
  EXPECT_FALSE(t.leaf->Changed("force"));
}

TEST(ParseFlags, Errors) {
  // bad_number is set for int32 values that do not convert, by syntax or by range (99999999999 is
  // above 2147483647), but not for a bad bool. In "-qx" the q is accepted first, and the message
  // still quotes the whole word.
  struct Case {
    std::vector<std::string> args;
    std::string message;
    bool bad_number;
  } cases[] = {
      {{"--bogus"}, "unknown flag: --bogus", false},
      {{"-x"}, "unknown shorthand flag: 'x' in -x", false},
      {{"-qx"}, "unknown shorthand flag: 'x' in -qx", false},
      {{"--node"}, "flag needs an argument: --node", false},
      {{"-n"}, "flag needs an argument: 'n' in -n", false},
      {{"--node", "abc"},
       "invalid argument \"abc\" for \"-n, --node\" flag: parse_int: parsing \"abc\": invalid "
       "syntax",
       true},
      {{"--port=99999999999"},
       "invalid argument \"99999999999\" for \"--port\" flag: parse_int: parsing "
       "\"99999999999\": value out of range",
       true},
      {{"--quiet=yes"},
       "invalid argument \"yes\" for \"-q, --quiet\" flag: parse_bool: parsing \"yes\": invalid "
       "syntax",
       false},
      {{"---x"}, "bad flag syntax: ---x", false},
  };
  for (const auto& c : cases) {
    Tree t;
    auto parsed = ParseFlags(*t.leaf, c.args);
    EXPECT_FALSE(parsed.ok);
    EXPECT_EQ(parsed.error.message, c.message);
    EXPECT_EQ(parsed.error.bad_number, c.bad_number) << c.message;
  }
}

TEST(ExecuteTree, StepsRunInOrderAndPostRunOnlyAfterSuccess) {
  Tree t;
  auto ok = ExecuteTree(*t.root, {"g", "l", "1", "-q"});
  EXPECT_FALSE(ok.err);
  EXPECT_EQ(ok.command, t.leaf);
  EXPECT_THAT(t.trace, ElementsAre("root.ppre", "leaf.pre", "leaf.run 1", "root.ppost"));

  // A second tree starts with an empty trace. The status 5 of the run step must come back
  // unchanged, and root.ppost must be absent.
  Tree failing;
  failing.fail_run = true;
  auto failed = ExecuteTree(*failing.root, {"g", "l"});
  EXPECT_EQ(failed.err.code(), 5u);
  EXPECT_THAT(failing.trace, ElementsAre("root.ppre", "leaf.pre", "leaf.run 0"));
}

TEST(ExecuteTree, NearestPersistentPreRunAndValidator) {
  Tree t;
  // The group's hook replaces the root's instead of adding to it. The group has no post-run, so
  // the search for that one still climbs to the root.
  t.group->persistent_pre_run = t.step("group.ppre");
  t.leaf->args_validator = [](Command&, const Args& args) {
    return args.empty() ? Error::Plain("need one") : Error();
  };
  auto refused = ExecuteTree(*t.root, {"g", "l"});
  EXPECT_EQ(refused.err.message(), "need one");
  EXPECT_TRUE(t.trace.empty());  // the validator comes before any pre-run
  ExecuteTree(*t.root, {"g", "l", "1"});
  EXPECT_THAT(t.trace, ElementsAre("group.ppre", "leaf.pre", "leaf.run 1", "root.ppost"));
}

TEST(ExecuteTree, HelpAndGroupsWithoutRun) {
  Tree t;
  testing::internal::CaptureStdout();
  auto help = ExecuteTree(*t.root, {"g", "l", "--help"});
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(help.help_shown);
  EXPECT_FALSE(help.err);
  EXPECT_EQ(out, t.leaf->HelpString());
  EXPECT_TRUE(t.trace.empty());

  testing::internal::CaptureStdout();
  // No word is left over after "g", so showing the help counts as success.
  auto group = ExecuteTree(*t.root, {"g"});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), t.group->HelpString());
  EXPECT_FALSE(group.err);

  testing::internal::CaptureStdout();
  // "leef" names no child of the group and is left as a positional word, which makes the help come
  // with status 3.
  auto mistyped = ExecuteTree(*t.root, {"g", "leef"});
  // The text is dropped, but the call is needed to end the capture.
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(mistyped.err.code(), 3u);
  EXPECT_TRUE(mistyped.help_shown);
  EXPECT_TRUE(t.trace.empty());
}

TEST(ExecuteTree, FlagErrorsGoToTheNearestHandler) {
  Tree t;
  std::string seen;
  // The handler sits on the root yet receives the leaf, the command whose flags failed; hence
  // "leaf: " in the expected text.
  t.root->flag_error_handler = [&](Command& cmd, const FlagError& e) {
    seen = cmd.name() + ": " + e.message;
    return Error::Status(3, e.message);
  };
  auto r = ExecuteTree(*t.root, {"g", "l", "--nope"});
  EXPECT_EQ(r.err.code(), 3u);
  EXPECT_EQ(seen, "leaf: unknown flag: --nope");
  EXPECT_TRUE(t.trace.empty());
}

TEST(Usage, Layout) {
  Tree t;
  // Flags are expected in alphabetical order, not in the order they were defined, and each section
  // has its own column width.
  EXPECT_EQ(t.leaf->UsageString(),
            "Usage:\n"
            "  tool group leaf <ID> [flags]\n\n"
            "Aliases:\n"
            "  leaf, l\n\n"
            "Examples:\n"
            "  tool g l 1\n\n"
            "Flags:\n"
            "  -f, --force         force it\n"
            "  -h, --help          help for leaf\n"
            "  -i, --ids strings   some ids\n"
            "  -n, --node int32    a node (default -1)\n"
            "  -q, --quiet         no dots\n\n"
            "Global Flags:\n"
            "      --format string   output format (default \"default\")\n"
            "      --port int32      the port (default 50056)\n");
  // The group has no run step, so its usage shows only the "[command]" line.
  EXPECT_EQ(t.group->HelpString(),
            "A group\n\n"
            "Usage:\n"
            "  tool group [command]\n\n"
            "Aliases:\n"
            "  group, g\n\n"
            "Available Commands:\n"
            "  leaf A leaf\n\n"
            "Flags:\n"
            "  -h, --help   help for group\n\n"
            "Global Flags:\n"
            "      --format string   output format (default \"default\")\n"
            "      --port int32      the port (default 50056)\n\n"
            "Use \"tool group [command] --help\" for more information about a command.\n");
}

TEST(Usage, DefaultsShownAreTheDefinitionsEvenAfterParsing) {
  Tree t;
  // After this the flag holds 4, but the usage must go on printing the defined default of -1.
  ParseFlags(*t.leaf, {"--node", "4"});
  EXPECT_NE(t.leaf->UsageString().find("a node (default -1)"), std::string::npos);
  t.root->ResetFlags();
  EXPECT_EQ(t.leaf->GetInt32("node"), -1);
}

}  // namespace
}  // namespace zolvactl::cli
