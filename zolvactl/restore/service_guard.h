// Whether the service runs for this machine. The restore moves drives between drivers and
// rewrites the configuration file, so a service that is still starting, hung or not yet
// answering must stop it as surely as one that answers: any process named zolva_server
// counts. Several simulated machines may share one Linux host, so a process that names
// another machine in its ZOLVA_SIMHOST is not ours; a process whose environment cannot be
// read counts as ours.
#pragma once

namespace zolvactl::restore {

bool ServiceProcessRuns();

}  // namespace zolvactl::restore
