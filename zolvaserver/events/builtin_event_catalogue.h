#pragma once

#include <string>

namespace zolva {

// The built-in event catalogue (US English), used when no localisation file can be read.
const std::string& builtin_event_catalogue();

}  // namespace zolva
