#pragma once

#include "app/ProgramOptions.h"

namespace varnello {

// `varnello-bridge midi list | connect NAME | disconnect NAME`: asks the bridge
// of this session over the session bus, which applies a change at once; when
// none runs, looks at the MIDI system (--midi) and edits the preferences file
// itself. Prints what it found or did; returns the exit status: 0, or 1 when it
// could not (no answer, a file it could not write, a name that was not named).
int runMIDICommand(int& argc, char** argv, const ProgramOptions& options);

} // namespace varnello
