#pragma once

namespace varnello {

// `varnello-bridge monitor [--json]`: streams the events of the bridge running for
// this user, one line each (with --json, one JSON object each) on standard output,
// until SIGINT or SIGTERM, or until that bridge stops. 0 then; 3 when no bridge runs
// (or there is no session bus); 1 when it did not let this one watch. Main thread,
// once; TerminationSignals::block must have run.
int runMonitorCommand(int& argc, char** argv, bool json);

} // namespace varnello
