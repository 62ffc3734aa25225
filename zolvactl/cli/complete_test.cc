/*
 * Runs the completion engine on a small tree with a group, a command below it, a command with
 * declared words and a hidden one. The completer of pd records its arguments, the typed word and
 * the port it reads, so a test can tell what reached it, or that it was not called. Results are
 * compared in order, which follows the order of registration.
 */
#include "zolvactl/cli/complete.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zolvactl::cli {
namespace {

using ::testing::ElementsAre;

// The completer keeps the pointer, so seen must outlive the returned tree.
std::unique_ptr<Command> tree(Args* seen) {
  auto root = std::make_unique<Command>(CommandSpec{.use = "tool"});
  root->persistent_flags().Int32("port", 0, 1, "the port");
  auto list = std::make_unique<Command>(CommandSpec{.use = "list", .short_text = "List things"});
  auto pd = std::make_unique<Command>(CommandSpec{.use = "pd", .short_text = "Drives"});
  pd->flags().Bool("free", 'f', false, "unused ones");
  pd->flags().String("secret", 0, "", "hidden one").set_hidden();
  pd->run = [](Command&, const Args&) { return Error(); };
  pd->complete = [seen](Command& cmd, const Args& args, const std::string& typed) {
    *seen = args;
    seen->push_back("typed=" + typed);
    seen->push_back("port=" + std::to_string(cmd.GetInt32("port")));
    return Completion{{"0", "1"}, kCompNoSpace};
  };
  auto shell = std::make_unique<Command>(
      CommandSpec{.use = "shell", .short_text = "Shells", .valid_args = {"bash", "zsh", "fish"}});
  shell->run = [](Command&, const Args&) { return Error(); };
  auto hidden = std::make_unique<Command>(CommandSpec{.use = "secret", .hidden = true});
  list->Add(std::move(pd));
  root->Add(std::move(list));
  root->Add(std::move(shell));
  root->Add(std::move(hidden));
  return root;
}

TEST(CompleteWords, SubCommandsWithDescriptions) {
  Args seen;
  auto root = tree(&seen);
  // A single empty word means that a new word starts right after the program name.
  auto top = CompleteWords(*root, {""});
  EXPECT_THAT(top.candidates, ElementsAre("list\tList things", "shell\tShells"));
  EXPECT_EQ(top.directive, kCompNoFileComp);
  EXPECT_THAT(CompleteWords(*root, {"li"}).candidates, ElementsAre("list\tList things"));
  // "x" is not a child of list and counts as an argument, so no sub-commands are offered.
  EXPECT_THAT(CompleteWords(*root, {"list", "x", ""}).candidates, ElementsAre());
  EXPECT_THAT(CompleteWords(*root, {"--"}).candidates, ElementsAre());  // flags come later
}

TEST(CompleteWords, FlagsValidArgsAndCandidates) {
  Args seen;
  auto root = tree(&seen);
  EXPECT_THAT(CompleteWords(*root, {"list", "pd", "--f"}).candidates,
              ElementsAre("--free\tunused ones"));
  // Own flags come first, then help, then inherited ones. The port has no letter and gives one
  // entry, and the hidden flag gives none.
  auto dash = CompleteWords(*root, {"list", "pd", "-"});
  EXPECT_THAT(dash.candidates,
              ElementsAre("--free\tunused ones", "-f\tunused ones", "--help\thelp for pd",
                          "-h\thelp for pd", "--port\tthe port"));
  EXPECT_THAT(CompleteWords(*root, {"shell", "z"}).candidates, ElementsAre("zsh"));
  EXPECT_THAT(CompleteWords(*root, {"shell", "bash", ""}).candidates, ElementsAre());

  // The bool -f leaves 7 as an argument, while --port takes 42. The completer thus gets 7 and 8,
  // with 1 as the typed word.
  auto own = CompleteWords(*root, {"list", "pd", "-f", "7", "--port", "42", "8", "1"});
  EXPECT_THAT(own.candidates, ElementsAre("0", "1"));
  EXPECT_EQ(own.directive, kCompNoSpace);
  EXPECT_THAT(seen, ElementsAre("7", "8", "typed=1", "port=42"));
}

TEST(CompleteWords, AFlagValueIsLeftToTheShell) {
  Args seen;
  auto root = tree(&seen);
  // The empty word is the value of --port, so the default directive comes back and the completer
  // is not called.
  auto value = CompleteWords(*root, {"list", "pd", "--port", ""});
  EXPECT_TRUE(value.candidates.empty());
  EXPECT_EQ(value.directive, kCompDefault);
  EXPECT_TRUE(seen.empty());
}

TEST(FormatCompletion, OneCandidatePerLineThenTheDirective) {
  EXPECT_EQ(FormatCompletion({{"a\tdesc", "b"}, kCompNoSpace}), "a\tdesc\nb\n:2\n");
  EXPECT_EQ(FormatCompletion({{}, kCompDefault}), ":0\n");
}

}  // namespace
}  // namespace zolvactl::cli
