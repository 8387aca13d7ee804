// What the Codex module leaves behind when the program ends in the middle of its work, and the start-up
// sweep that removes it.
#pragma once

#include <filesystem>

namespace tessera::codex {

// Removes the temporary files that writes cut short by the end of the program left in Codex's folder and
// the assistant's own folders (they may hold a key).
void remove_interrupted_writes(const std::filesystem::path& home);

}  // namespace tessera::codex
