#include "zolvactl/cmd/version/version.h"

#include <fmt/format.h>

#include "zolvactl/client/client.h"
#include "zolvactl/cmd/groups.h"
#include "zolvactl/cmd/root/root.h"
#include "zolvactl/output/result.h"
#include "zolvactl/utils/process.h"

namespace zolvactl::cmd {

void to_json(zvoutput::Json& json, const VersionResult& result) {
  json = zvoutput::Json{{"ZolvaCtlVersion", result.ZolvaCtlVersion},
                        {"ZolvaServerVersion", result.ZolvaServerVersion},
                        {"ZolvaKernelDriverVersion", result.ZolvaKernelDriverVersion}};
}

namespace {

// Beside an answer from a listener whose owner this process may not tell.
constexpr char kNotVerified[] =
    "(not verified: administrator rights are needed to tell who listens on the port)";

// The versions the service reports, from a listener that is not known to be the service's
// (a tool without administrator rights): each marked as not verified. False when there is no
// such listener or it does not answer Version.
bool UnverifiedVersions(VersionResult& result) {
  auto* stub = client::GetUnverifiedAPIClient();
  if (!stub) return false;
  zvapi::VersionReply reply;
  auto context = client::NewContext();
  if (!stub->Version(context.get(), zvapi::VersionRequest(), &reply).ok()) return false;
  result.ZolvaServerVersion =
      fmt::format("{} {} {}", reply.product_line(), reply.server_version(), kNotVerified);
  if (!reply.kmod_version().empty()) {
    result.ZolvaKernelDriverVersion = fmt::format("{} {}", reply.kmod_version(), kNotVerified);
  }
  return true;
}

}  // namespace

Error VersionRun(cli::Command& cmd, const cli::Args&) {
  VersionResult result;
  result.ZolvaCtlVersion = std::string("Quorvantine ") + BuildVersion;
  if (client::CheckZolvaServer()) {
    zvapi::VersionReply reply;
    auto context = client::NewContext();
    Error err = client::FromStatus(
        client::GetAPIClient()->Version(context.get(), zvapi::VersionRequest(), &reply));
    if (err) return zvoutput::PrintCommandResultName(cmd, err, "");
    result.ZolvaServerVersion = fmt::format("{} {}", reply.product_line(), reply.server_version());
    result.ZolvaKernelDriverVersion = reply.kmod_version();
  } else if (UnverifiedVersions(result)) {
    // Version carries no secret: asked all the same, and its answer marked.
  } else {
    std::string program = client::ZolvaServerNativeBin();
    if (program.empty()) program = client::ZolvaServerBin();
    ProgramOutput run = RunProgram({program, "-v"}, OutputStreams::kCombined);
    if (run.err) {
      // The tool's own version is known all the same: it comes first, then why the service's
      // is not. The run still fails with the program's error.
      zvoutput::OutputCommandResultRaw(cmd, run.err, zvoutput::Json(result), [&] {
        fmt::print(stdout, "{:<30}{}\n", "zolvactl version:", result.ZolvaCtlVersion);
        fmt::print(stdout, "{:<30}unknown: the service does not answer and {}\n",
                   "zolva_server version:", run.err.message());
      });
      return run.err;
    }
    result.ZolvaServerVersion = run.output;
  }
  zvoutput::OutputCommandResult(cmd, Error(), result, PrintVersionResult);
  return Error();
}

void PrintVersionResult(cli::Command&, const VersionResult& result) {
  fmt::print(stdout, "{:<30}{}\n", "zolvactl version:", result.ZolvaCtlVersion);
  fmt::print(stdout, "{:<30}{}\n", "zolva_server version:", result.ZolvaServerVersion);
  fmt::print(stdout, "{:<30}{}\n", "zolva kernel driver version:", result.ZolvaKernelDriverVersion);
}

std::unique_ptr<cli::Command> NewVersionCmd() {
  auto cmd = std::make_unique<cli::Command>(cli::CommandSpec{
      .use = "version",
      .short_text = "Print the client version information",
      .long_text = "Print the client version information for the current context.",
  });
  cmd->run = VersionRun;
  return cmd;
}

}  // namespace zolvactl::cmd
