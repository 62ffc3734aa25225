// Windows flavour of w32/message_text.h: the same text over the system's own
// FormatMessageA (windows/w32/message.h).
#pragma once

#include "../../platform_api/w32/message_text.h"
