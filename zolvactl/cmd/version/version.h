// `version`: the versions of the tool, of the service and of the kernel
// driver; answers also when the service is not running (then the service
// program itself is asked with -v).
#pragma once

#include <string>

#include "zolvactl/cli/command.h"
#include "zolvactl/output/json_text.h"

namespace zolvactl::cmd {

struct VersionResult {
  std::string ZolvaCtlVersion;
  std::string ZolvaServerVersion;
  std::string ZolvaKernelDriverVersion;
};
void to_json(zvoutput::Json& json, const VersionResult& result);

Error VersionRun(cli::Command& cmd, const cli::Args& args);
// Three lines "%-30s%s\n": "zolvactl version:", "zolva_server version:",
// "zolva kernel driver version:".
void PrintVersionResult(cli::Command& cmd, const VersionResult& result);

}  // namespace zolvactl::cmd
