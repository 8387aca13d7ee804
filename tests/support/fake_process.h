// For fakes that run as processes of their own, started by the script-driven roads.
#pragma once

namespace tessera::testing {

// Prints one line {"connect_to": …, "ca_file": …} with the test-build settings that reach the fakes of this
// process.
void announce();

// Prints one line {"connect_to": …, "ca_file": …} with the test-build settings that reach the fakes of this
// process, then returns once standard input closes: the road's signal that it is done with them.
void announce_and_serve_until_input_closes();

}  // namespace tessera::testing
