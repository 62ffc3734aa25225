// describe config <config_name>: the LED configuration or the SED key list.
#include "zolvactl/cmd/call.h"
#include "zolvactl/cmd/describe/describe.h"
#include "zolvactl/cmd/describe/led_yaml.h"
#include "zolvactl/utils/args.h"

namespace zolvactl::cmd {
namespace {

// Holds only the device GUIDs, and these are what both the JSON and the text output show.
struct SedResult {
  std::vector<std::string> guids;
};
void to_json(zvoutput::Json& json, const SedResult& r) {
  // Starting from an object makes an empty list come out as {} and not as null. The "guids" key is
  // then absent, so a reader must not count on it.
  json = zvoutput::Json::object();
  if (!r.guids.empty()) json["guids"] = r.guids;
}

void PrintLedConf(cli::Command&, const common::LedConfig& conf) {
  fmt::print(stderr, "{}\n", common::LedConfYaml(conf));
}

void PrintSedConf(cli::Command&, const SedResult& r) {
  // The count is printed even when it is 0; in that case it is the only line.
  std::string text = fmt::format("Totally {} SED keys.\n", r.guids.size());
  if (!r.guids.empty()) {
    text += "Device GUIDs:\n";
    for (const auto& g : r.guids) text += "    " + g + "\n";
  }
  fmt::print(stdout, "{}", text);
}

// Turns the name into a request type, makes one call for either type, and then uses that same type
// to pick the part of the reply to read.
Error DescribeConfigRun(cli::Command& cmd, const cli::Args& args) {
  if (auto msg = common::MinArgs(args, 1); !msg.empty()) {
    return Fail(cmd, zvoutput::SyntaxError("{}", msg));
  }
  zvapi::ConfigDescribeRequest request;
  if (args[0] == "led") {
    request.set_type(zvapi::CT_LED);
  } else if (args[0] == "sed") {
    request.set_type(zvapi::CT_SED);
  } else {
    // Another name is refused before the service is called, and as a non-existing object, not as a
    // syntax error like a missing argument.
    return Fail(cmd, zvoutput::NonExistError("Unknown config: {}", args[0]));
  }
  zvapi::ConfigDescribeReply reply;
  Error err = CallService(&zvapi::ZolvaAPI::StubInterface::ConfigDescribe, request, &reply);
  if (err) return Fail(cmd, err);
  // The request is asked for its type again, so the argument text is compared in one place only.
  if (request.type() == zvapi::CT_LED) {
    zvoutput::OutputCommandResult(cmd, Error(), common::ConvertLedConf(reply.led_conf()),
                                  PrintLedConf);
  } else {
    // The outer braces fill the struct, and the inner ones build its vector from an iterator pair,
    // copying the strings out of the reply.
    SedResult r{{reply.sed_reply().guids().begin(), reply.sed_reply().guids().end()}};
    zvoutput::OutputCommandResult(cmd, Error(), r, PrintSedConf);
  }
  return Error();
}

}  // namespace

std::unique_ptr<cli::Command> NewDescribeConfigCmd() {
  auto cmd = std::make_unique<cli::Command>(cli::CommandSpec{
      .use = "config <config_name>",
      .aliases = {"conf"},
      .short_text = "Describe config information",
      .long_text = "Describe config information",
      .example = "  # Describe LED config\n"
                 "    zolvactl describe config led\n\n"
                 "  # Describe SED key\n"
                 "    zolvactl describe config sed",
      .valid_args = {"led", "sed"},
  });
  cmd->run = DescribeConfigRun;
  return cmd;
}

}  // namespace zolvactl::cmd
