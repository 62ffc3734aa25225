// Whether the service runs for this machine. The restore moves drives between drivers and
// rewrites the configuration file, so a service that is still starting, hung or not yet
// answering must stop it as surely as one that answers: any process named zolva_server in
// the machine's process snapshot (CreateToolhelp32Snapshot) counts. False when the snapshot
// cannot be taken.
#pragma once

namespace zolvactl::restore {

bool ServiceProcessRuns();

}  // namespace zolvactl::restore
