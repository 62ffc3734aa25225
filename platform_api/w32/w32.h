// The Windows API surface of the platform code (namespace w32). On Linux these are implemented
// over the simulated machine (simhost/machine); a Windows build would bring in the system's
// functions under the same names.
#pragma once

#include "w32/cpu.h"
#include "w32/errors.h"
#include "w32/files.h"
#include "w32/mutex.h"
#include "w32/notify.h"
#include "w32/pci.h"
#include "w32/process.h"
#include "w32/registry.h"
#include "w32/security.h"
#include "w32/setupapi.h"
#include "w32/shell.h"
#include "w32/storage.h"
#include "w32/text.h"
#include "w32/toolhelp.h"
#include "w32/types.h"
#include "w32/volumes.h"
#include "w32/window.h"
#include "w32/wmi.h"

// Steps over the calls above that both flavours share.
#include "w32/administrators.h"
