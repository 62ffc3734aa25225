// The console of the tool's prompts (the Windows side of zolvactl/utils/terminal.h): its modes,
// with the virtual-terminal input and output that make it answer as a Linux terminal, and its
// size. Windows only: the Linux tool's prompts use the terminal (termios), so the simulated
// machine has no console.
#pragma once

#include "windows/w32/sdk.h"
#include "windows/w32/types.h"

// The SDK defines these as macros: each keeps its value as a constant of w32.
ZOLVA_W32_KEEP(ENABLE_PROCESSED_INPUT)
#undef ENABLE_PROCESSED_INPUT
ZOLVA_W32_NAME(ENABLE_PROCESSED_INPUT)
ZOLVA_W32_KEEP(ENABLE_LINE_INPUT)
#undef ENABLE_LINE_INPUT
ZOLVA_W32_NAME(ENABLE_LINE_INPUT)
ZOLVA_W32_KEEP(ENABLE_ECHO_INPUT)
#undef ENABLE_ECHO_INPUT
ZOLVA_W32_NAME(ENABLE_ECHO_INPUT)
ZOLVA_W32_KEEP(ENABLE_VIRTUAL_TERMINAL_INPUT)
#undef ENABLE_VIRTUAL_TERMINAL_INPUT
ZOLVA_W32_NAME(ENABLE_VIRTUAL_TERMINAL_INPUT)
ZOLVA_W32_KEEP(ENABLE_PROCESSED_OUTPUT)
#undef ENABLE_PROCESSED_OUTPUT
ZOLVA_W32_NAME(ENABLE_PROCESSED_OUTPUT)
ZOLVA_W32_KEEP(ENABLE_VIRTUAL_TERMINAL_PROCESSING)
#undef ENABLE_VIRTUAL_TERMINAL_PROCESSING
ZOLVA_W32_NAME(ENABLE_VIRTUAL_TERMINAL_PROCESSING)
ZOLVA_W32_KEEP(CTRL_C_EVENT)
#undef CTRL_C_EVENT
ZOLVA_W32_NAME(CTRL_C_EVENT)
ZOLVA_W32_KEEP(CTRL_BREAK_EVENT)
#undef CTRL_BREAK_EVENT
ZOLVA_W32_NAME(CTRL_BREAK_EVENT)
ZOLVA_W32_KEEP(CTRL_CLOSE_EVENT)
#undef CTRL_CLOSE_EVENT
ZOLVA_W32_NAME(CTRL_CLOSE_EVENT)

namespace w32 {
using ::CONSOLE_SCREEN_BUFFER_INFO;
using ::GetConsoleMode;
using ::GetConsoleScreenBufferInfo;
using ::SetConsoleCtrlHandler;
using ::SetConsoleMode;
}  // namespace w32
