// Windows side of process_tuning.h: the default thread stack is 1 MiB, and the C runtime's heap
// has no arenas to limit.
#include "zolvactl/process_tuning.h"

namespace zolvactl {

void TuneProcess() {}

}  // namespace zolvactl
