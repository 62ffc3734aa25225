// `zolva-simhost gpu ...`: requests to the emulated GPU of the machine's running service
// (simhost/gpu/machine_gpu_events.h).
#pragma once

#include <string>
#include <vector>

namespace simhost::tool {

extern const char* const kGpuUsage;

// Runs `gpu ARGS...` on the machine in `root`: 0 done, 1 machine error (message on stderr),
// 2 usage error (message and kGpuUsage on stderr).
int run_gpu_command(const std::string& root, const std::vector<std::string>& args);

}  // namespace simhost::tool
