// icreate virtual_drive: choose the drive group, ask the size, confirm, create.
#include <fmt/format.h>

#include <cstdio>

#include "zolvactl/cmd/call.h"
#include "zolvactl/cmd/icreate/icreate.h"
#include "zolvactl/cmd/icreate/wizard.h"
#include "zolvactl/utils/byte_size.h"
#include "zolvactl/utils/text.h"

namespace zolvactl::cmd {
namespace {

Error SelectDriveGroup(zvapi::DriveGroupAbstract& dg) {
  zvapi::DriveGroupListRequest request;
  request.set_all(true);
  zvapi::DriveGroupListReply reply;
  if (Error err = CallService(&zvapi::ZolvaAPI::StubInterface::DriveGroupList, request, &reply)) {
    std::fprintf(stderr, "List drive group failed: %s\n", err.message().c_str());
    return err;
  }
  std::vector<std::string> options;
  for (const auto& g : reply.drive_groups()) options.push_back(icreate::DriveGroupOption(g));
  size_t chosen = 0;
  if (Error err = icreate::Prompts().Select("Select drive group:", options, chosen)) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return err;
  }
  std::fprintf(stderr, "{%s %zu}", options[chosen].c_str(), chosen);
  dg = reply.drive_groups(int(chosen));
  return Error();
}

// `bytes` in the notation the size prompt takes, exactly: the largest of the units k, M, G, T,
// P, E (powers of 1000) that divides it, else of Ki ... Ei (powers of 1024), else plain bytes.
std::string SizeAnswerText(uint64_t bytes) {
  if (bytes == 0) return "0";
  for (uint64_t base : {uint64_t{1000}, uint64_t{1024}}) {
    uint64_t unit = 1;
    int rank = -1;
    while (rank < 5 && unit <= UINT64_MAX / base && bytes % (unit * base) == 0) {
      unit *= base;
      ++rank;
    }
    if (rank >= 0)
      return fmt::format("{}{}{}", bytes / unit, "kMGTPE"[rank], base == 1024 ? "i" : "");
  }
  return std::to_string(bytes);
}

// The size to create: the free bytes for an empty answer; an answer that is no size is said
// and asked again. Errors carry no status code.
Error AskVirtualDriveSize(uint64_t free_bytes, uint64_t& size) {
  const std::string question =
      "Virtual drive size, a number with an optional unit k, M, G, T, Ki, Mi, Gi, Ti (default: " +
      SizeAnswerText(free_bytes) + "):";
  for (;;) {
    std::string answer;
    if (Error err = icreate::Prompts().Input(question, answer)) return err;
    answer = TrimSpace(answer);
    if (answer.empty()) {
      size = free_bytes;
      break;
    }
    auto parsed = ParseByteSize(answer);
    if (!parsed.err) {
      size = parsed.value;
      break;
    }
    // The parser's text names itself first ("parse_bytes: parsing ...: why"): the why alone.
    const std::string why = parsed.err.message();
    std::printf("\"%s\" is not a size (%s); try again\n", answer.c_str(),
                why.substr(why.rfind(": ") == std::string::npos ? 0 : why.rfind(": ") + 2).c_str());
    std::fflush(stdout);
  }
  // Also for the default: a full group has nothing to give.
  if (size == 0) return Error::Plain("VD size MUST greater than 0");
  return Error();
}

bool VirtualDriveCreateConfirm() {
  bool yes = false;
  if (Error err = icreate::Prompts().Confirm("Create new virtual drive now?", yes)) {
    std::fprintf(stdout, "%s\n", err.message().c_str());
    std::fflush(stdout);
    return false;
  }
  return yes;
}

Error ICreateVirtualDriveRun(cli::Command& cmd, const cli::Args&) {
  zvapi::DriveGroupAbstract dg;
  if (Error err = SelectDriveGroup(dg)) return zvoutput::PrintSyntaxError(cmd, "{}", err.message());
  uint64_t size = 0;
  if (Error err = AskVirtualDriveSize(dg.free_block_num() * 4096, size)) {
    return zvoutput::PrintCommandResult(cmd, err, "in DG{}", dg.dg_id());
  }
  if (!VirtualDriveCreateConfirm())
    return zvoutput::PrintOperationCanceled(cmd, "operation canceled");
  zvapi::VirtualDriveCreateRequest request;
  request.set_dg_id(dg.dg_id());
  request.set_size(size);
  request.set_all_size(false);
  request.set_force_clean(false);
  zvapi::VirtualDriveCreateReply reply;
  if (Error err =
          CallService(&zvapi::ZolvaAPI::StubInterface::VirtualDriveCreate, request, &reply)) {
    return zvoutput::PrintCommandResult(cmd, err, "in DG{}", dg.dg_id());
  }
  zvoutput::PrintCommandResult(cmd, Error(), "VD{} in DG{}", reply.vd_id(), dg.dg_id());
  return Error();
}

}  // namespace

std::unique_ptr<cli::Command> NewICreateVirtualDriveCmd() {
  auto cmd = std::make_unique<cli::Command>(cli::CommandSpec{
      .use = "virtual_drive",
      .aliases = {"vd"},
      .short_text = "Create a virtual drive with interactive mode",
      .long_text = "Create a virtual drive with interactive mode",
  });
  cmd->run = ICreateVirtualDriveRun;
  return cmd;
}

}  // namespace zolvactl::cmd
