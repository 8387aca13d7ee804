// The user's home folder: the root under which the assistant keeps its own folder and finds Codex's.
#pragma once

#include <filesystem>

#include "tessera/util/result.h"

namespace tessera::platform {

// The assistant's own folder in the home folder.
inline constexpr const char* kAssistantFolderName = ".kovo-assistant";

// $HOME when it holds an absolute path, else the home folder of the user's passwd entry; returned in
// canonical form (links resolved), so every later check starts from the real folder. Fails with
// kHomeDirUnavailable when neither gives an existing folder.
util::Result<std::filesystem::path> home_dir();

}  // namespace tessera::platform
