// The NQN prefix of the service's virtual drives (the naming authority with its date). The tool
// uses the same prefix for the NQN of an imported md virtual drive, so both include this file.
#pragma once

namespace zolva {

inline constexpr char kVdNqnPrefix[] = "nqn.2020-05.com.quorvantine:";

}  // namespace zolva
