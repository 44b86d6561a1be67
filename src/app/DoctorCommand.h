#pragma once

namespace varnello {

// `varnello-bridge doctor [--json]`: asks the bridge of this session (if one runs)
// how it is doing, runs every check at once, each bound in time, and prints one line
// per check, or one JSON object. Changes nothing and needs no root. 0 when no check
// failed, 1 otherwise. Main thread, once.
int runDoctorCommand(int& argc, char** argv, bool json);

} // namespace varnello
