// Test helper: captures what the default spdlog logger writes while the object lives.
#pragma once

#include <string>

#include "zolvaserver/common/log_tap.h"

namespace zolva::testing {

// Every message from trace up, as "[<level>] <text>" lines.
struct LogCapture : CapturedLog {
  LogCapture() : CapturedLog(spdlog::level::trace, Form::kBracketed) {}
};

}  // namespace zolva::testing
