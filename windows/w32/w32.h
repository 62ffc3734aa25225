// The Windows API surface of the platform code (namespace w32), Windows flavour: the Windows
// SDK's own functions, structures and constants brought into w32 (windows/README.md).
#pragma once

#include "windows/w32/cfgmgr.h"
#include "windows/w32/cpu.h"
#include "windows/w32/device_io.h"
#include "windows/w32/errors.h"
#include "windows/w32/files.h"
#include "windows/w32/library.h"
#include "windows/w32/message.h"
#include "windows/w32/mutex.h"
#include "windows/w32/notify.h"
#include "windows/w32/pci.h"
#include "windows/w32/process.h"
#include "windows/w32/registry.h"
#include "windows/w32/security.h"
#include "windows/w32/setupapi.h"
#include "windows/w32/setupapi_ex.h"
#include "windows/w32/shell.h"
#include "windows/w32/storage.h"
#include "windows/w32/text.h"
#include "windows/w32/toolhelp.h"
#include "windows/w32/types.h"
#include "windows/w32/volumes.h"
#include "windows/w32/window.h"
#include "windows/w32/wmi.h"

// Steps over the calls above that both flavours share.
#include "../../platform_api/w32/administrators.h"
