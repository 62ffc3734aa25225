// delete config <config_name>: the LED configuration, one SED key or all of them.
#include <iostream>

#include "zolvactl/cmd/call.h"
#include "zolvactl/cmd/delete/delete.h"
#include "zolvactl/utils/args.h"

namespace zolvactl::cmd {
namespace {

// Used for the prompt, the comparison and the error message alike, so the three always agree.
constexpr const char* kDeleteAllWord = "WHINZEKJUESHLZNH";

Error DeleteConfigRun(cli::Command& cmd, const cli::Args& args) {
  if (auto msg = common::MinArgs(args, 1); !msg.empty()) {
    return Fail(cmd, zvoutput::SyntaxError("{}", msg));
  }
  zvapi::ConfigDeleteRequest request;
  // Each config has its own argument count: "led" stands alone, "sed" needs a GUID or "all" after
  // it. Any other name is refused before a call is made.
  if (args[0] == "led") {
    if (auto msg = common::ExactArgs(args, 1); !msg.empty()) {
      return Fail(cmd, zvoutput::SyntaxError("{}", msg));
    }
    request.set_type(zvapi::CT_LED);
  } else if (args[0] == "sed") {
    if (auto msg = common::ExactArgs(args, 2); !msg.empty()) {
      return Fail(cmd, zvoutput::SyntaxError("{}", msg));
    }
    request.set_type(zvapi::CT_SED);
    auto* sed = request.mutable_sed_req();
    if (args[1] == "all") {
      fmt::print(stdout, "Do you really want to delete all SED key?\nRepeat {} to continue: ",
                 kDeleteAllWord);
      // The prompt ends without a line break, so it could stay in the buffer while getline waits
      // for the answer.
      std::fflush(stdout);
      std::string line;
      std::getline(std::cin, line);
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
      while (!line.empty() && (line.front() == '\r' || line.front() == '\n')) line.erase(0, 1);
      // Only line-break characters were stripped, so an added blank or another letter case is
      // refused. End of input leaves the line empty, which does not match either, and nothing is
      // deleted.
      if (line != kDeleteAllWord) {
        return Fail(cmd, zvoutput::SyntaxError("Input text does not match {}", kDeleteAllWord));
      }
      // For "all" the request carries this flag and no guid; it is reached only after the word was
      // repeated correctly.
      sed->set_flags(1);
    } else if (common::IsValidGUID(args[1])) {
      sed->set_guid(args[1]);
    } else {
      return Fail(cmd, zvoutput::SyntaxError("Invalid GUID: {}", args[1]));
    }
  } else {
    return Fail(cmd, zvoutput::SyntaxError("Config not found: {}", args[0]));
  }
  zvapi::ConfigDeleteReply reply;
  // Fail is used for success too: it prints the result line for whatever the call returned and
  // passes it on.
  return Fail(cmd, CallService(&zvapi::ZolvaAPI::StubInterface::ConfigDelete, request, &reply));
}

}  // namespace

std::unique_ptr<cli::Command> NewDeleteConfigCmd() {
  auto cmd = std::make_unique<cli::Command>(cli::CommandSpec{
      .use = "config <config_name>",
      .aliases = {"conf"},
      .short_text = "Delete a global config",
      .long_text = "Delete a global config",
      .example = "  # Delete the SED key of one drive\n"
                 "    zolvactl delete config sed <GUID>\n\n"
                 "  # Delete all SED keys\n"
                 "    zolvactl delete config sed all",
  });
  cmd->run = DeleteConfigRun;
  return cmd;
}

}  // namespace zolvactl::cmd
