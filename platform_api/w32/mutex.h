// Mutex objects: CreateMutexW and ReleaseMutex; WaitForSingleObject (process.h) takes one.
//
// A named mutex exists machine-wide: while any process of the machine holds a handle to a
// name, CreateMutexW of that name in any process (this one included) opens the same mutex and
// sets the last error to ERROR_ALREADY_EXISTS, as Windows does; the name goes when the last
// handle closes or its process ends, however it ends. Each holder keeps a shared lock on
// run/mutex-<hash>.lock (the hash of the UTF-8 name; names compare case-sensitively, and
// "Global\", "Local\" and a bare name are one namespace: the machine has one session).
// Ownership (the initial owner, waits, ReleaseMutex) is that of this process's threads: a
// wait never sees an owner in another process, so the machine-wide part is the name alone.
#pragma once

#include "w32/errors.h"
#include "w32/types.h"

namespace w32 {

// Null with the last error on failure (ERROR_FILENAME_EXCED_RANGE for a name over MAX_PATH
// characters, ERROR_INVALID_PARAMETER for a bad security record, ERROR_NOT_READY without a
// machine for a named one). On success the last error is ERROR_ALREADY_EXISTS when the name
// existed (the initial-owner request is then ignored), else ERROR_SUCCESS.
HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES security, BOOL initial_owner, LPCWSTR name);
// ERROR_NOT_OWNER when the calling thread does not own it.
BOOL ReleaseMutex(HANDLE mutex);

}  // namespace w32
