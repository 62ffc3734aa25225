// The process settings the tool makes before anything else runs: on Linux glibc's allocator
// and the threads' default stack; on Windows nothing (threads there have 1 MiB already).
#pragma once

namespace zolvactl {

void TuneProcess();

}  // namespace zolvactl
