// edit config sed <NQN/WWID> | edit config sed file <filename>
#include "zolvactl/cmd/call.h"
#include "zolvactl/cmd/edit/edit.h"
#include "zolvactl/cmd/edit/sed_key_file.h"
#include "zolvactl/utils/args.h"
#include "zolvactl/utils/terminal.h"
#include "zolvaserver/common/warning_metadata.h"

namespace zolvactl::cmd {
namespace {

// Collects SED keys in the request's own table, from a file or from the terminal, sends them in
// one call and then reports any warnings the service attached. Nothing is sent unless all the
// input was accepted.
Error EditConfigRun(cli::Command& cmd, const cli::Args& args) {
  if (auto msg = common::MinArgs(args, 1); !msg.empty()) {
    return Fail(cmd, zvoutput::SyntaxError("{}", msg));
  }
  // The name is checked before a second argument is required, so an unknown config is reported as
  // such even when it stands alone.
  if (args[0] != "sed") return Fail(cmd, zvoutput::NonExistError("Unknown config:  {}", args[0]));
  if (auto msg = common::MinArgs(args, 2); !msg.empty()) {
    return Fail(cmd, zvoutput::SyntaxError("{}", msg));
  }
  zvapi::ConfigEditRequest request;
  request.set_type(zvapi::CT_SED);
  auto* table = request.mutable_sed_conf();
  // The word "file" is tested before the GUID check, so it always selects the import.
  if (args[1] == "file") {
    if (auto msg = common::ExactArgs(args, 3); !msg.empty()) {
      return Fail(cmd, zvoutput::SyntaxError("{}", msg));
    }
    // ReadSedKey fills the table inside the request directly; after an error the request is
    // dropped unsent.
    if (Error err = ReadSedKey(args[2], *table)) {
      return Fail(cmd, zvoutput::SyntaxError("{}: {}", err.message(), args[2]));
    }
  } else {
    if (auto msg = common::ExactArgs(args, 2); !msg.empty()) {
      return Fail(cmd, zvoutput::SyntaxError("{}", msg));
    }
    // The ID is checked before the prompt, so nobody types a key for an ID that is then refused.
    if (!common::IsValidGUID(args[1])) {
      return Fail(cmd, zvoutput::GeneralError("Invalid GUID: {}", args[1]));
    }
    std::string key;
    // The key is read from the terminal and not taken as an argument, so it does not show up in
    // the shell history or the process list.
    if (!zvutils::ReadHiddenLine(0, 1, "Enter Key: ", key))
      return Fail(cmd, zvoutput::SyntaxError("Failed to read key"));
    if (key.empty()) return Fail(cmd, zvoutput::SyntaxError("Empty key"));
    (*(*table->mutable_key_map())[args[1]].mutable_range_key())[0] = key;
  }
  zvapi::ConfigEditReply reply;
  // The context is created here because the warnings are read from it after the call; gRPC makes
  // trailing metadata available only once the call has finished.
  auto context = client::NewContext();
  Error err =
      CallService(&zvapi::ZolvaAPI::StubInterface::ConfigEdit, request, &reply, context.get());
  if (err) return Fail(cmd, err);
  // A key stored for a drive it cannot unlock: the service says so beside its OK answer. Each
  // warning is a line before the result line, and the JSON envelope's Result.Warnings.
  std::vector<std::string> warnings;
  auto [first, last] = context->GetServerTrailingMetadata().equal_range(zolva::kWarningMetadataKey);
  for (auto it = first; it != last; ++it) {
    // gRPC's string_ref need not end in a null byte, so the text is copied by pointer and length.
    warnings.emplace_back(it->second.data(), it->second.size());
    fmt::print(stderr, "{}\n", warnings.back());
  }
  // Errors have already returned above, so err is an OK result here and Fail only reports the
  // outcome.
  if (warnings.empty()) return Fail(cmd, err);
  zvoutput::OutputCommandResultRaw(cmd, err, zvoutput::Json{{"Warnings", warnings}}, nullptr);
  return err;
}

}  // namespace

std::unique_ptr<cli::Command> NewEditConfigCmd() {
  auto cmd = std::make_unique<cli::Command>(cli::CommandSpec{
      .use = "config <config_name> <value>",
      .aliases = {"conf"},
      .short_text = "Edit a global config",
      .long_text = "Edit a global config",
      .example = "  # Add single SED key for <NQN/WWID>\n"
                 "    zolvactl edit config sed <NQN/WWID>\n\n"
                 "  # Import batched SED NQN/WWID,KEY from file\n"
                 "    zolvactl edit config sed file <filename>\n"
                 "    file content format:\n"
                 "    <NQN1/WWID1>, <KEY1>\n"
                 "    <NQN1/WWID1>, <KEY2>\n"
                 "    ...\n"
                 "    <NQNn/WWIDn>, <KEYn>",
  });
  cmd->run = EditConfigRun;
  return cmd;
}

}  // namespace zolvactl::cmd
