// Start-up and the running application: the single instance, the state, the command dispatcher, the main
// window with the embedded interface, and the event loop.
#pragma once

#include <string>

#include "tessera/util/result.h"

namespace tessera::shell {

// Builds the application and runs its event loop. Returns the exit status (0 when the main window was
// destroyed or a second start handed over), or the line to write when start-up failed.
util::Result<int> run(int argc, char** argv);

}  // namespace tessera::shell
