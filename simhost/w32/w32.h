// The Windows API surface of the platform code (namespace w32). On Linux these are implemented
// over the simulated machine (simhost/machine); a Windows build would bring in the system's
// functions under the same names.
#pragma once

#include "simhost/w32/cpu.h"
#include "simhost/w32/errors.h"
#include "simhost/w32/files.h"
#include "simhost/w32/mutex.h"
#include "simhost/w32/notify.h"
#include "simhost/w32/pci.h"
#include "simhost/w32/process.h"
#include "simhost/w32/registry.h"
#include "simhost/w32/security.h"
#include "simhost/w32/setupapi.h"
#include "simhost/w32/shell.h"
#include "simhost/w32/storage.h"
#include "simhost/w32/text.h"
#include "simhost/w32/toolhelp.h"
#include "simhost/w32/types.h"
#include "simhost/w32/volumes.h"
#include "simhost/w32/window.h"
#include "simhost/w32/wmi.h"

// Steps over the calls above that both flavours share.
#include "simhost/w32/administrators.h"
