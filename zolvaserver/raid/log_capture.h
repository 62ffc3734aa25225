#pragma once

#include <string>

#include "zolvaserver/common/log_tap.h"

namespace zolva {

// Test helper: while alive, the default logger's messages from debug up are kept as
// "<level> <text>" lines.
using LogCapture = ::zolva::testing::CapturedLog;

}  // namespace zolva
