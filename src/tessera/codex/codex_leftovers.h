// What the Codex module leaves behind when the program ends in the middle of its work, and the start-up
// sweep that removes it.
#pragma once

#include <filesystem>

#include "tessera/codex/codex_state.h"

namespace tessera::codex {

// Removes the temporary files that writes cut short by the end of the program left in Codex's folder and
// the assistant's own folders (they may hold a key).
void remove_interrupted_writes(const std::filesystem::path& home);

// Removes the staging folders and downloads that installations of the command-line tool ended with their
// process left in the releases folder (up to 1 GiB each), links as links. Takes the installing flag for
// the while, and leaves everything alone when an installation holds it.
void remove_interrupted_installs(CodexState& state, const std::filesystem::path& home);

}  // namespace tessera::codex
