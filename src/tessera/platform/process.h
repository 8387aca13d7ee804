// Starting programs the assistant does not wait for. The program and every argument are passed as they
// are, never through a shell's command line.
#pragma once

#include <string>
#include <vector>

#include "tessera/util/result.h"

namespace tessera::platform {

// Starts argv[0], looked up in PATH, with the remaining arguments, in a session of its own, with default
// signal handling and the standard handles inherited; every other descriptor is closed in the new program,
// close-on-exec or not. Returns once the program has been executed; a
// background thread collects its exit status so that it never lingers as a zombie. Fails with the system's
// description when it cannot be started (not found, not executable, ...).
util::Status spawn_detached(const std::vector<std::string>& argv);

}  // namespace tessera::platform
