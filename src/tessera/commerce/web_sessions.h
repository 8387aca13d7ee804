// The web windows' web data folders: ".kovo-assistant/web-sessions/<uuid>" in the user's home, one per
// window, named by the UUID of the window's label. A folder outlives its window only until the window is
// gone; what an earlier run left is removed at start.
#pragma once

#include <filesystem>
#include <string_view>

#include "tessera/commerce/commerce_state.h"
#include "tessera/util/result.h"

namespace tessera::commerce {

// Creates the folder for `uuid` (and the missing folders above it, all 0700) without following a link
// below `home`. The folder must not exist yet. Answers its path; the failure text is for diagnostics.
util::Result<std::filesystem::path> create_web_session_folder(const std::filesystem::path& home, std::string_view uuid);

// Removes the folder of `uuid` with everything in it, never following a link. A folder that is not there
// counts as removed.
bool remove_web_session_folder(const std::filesystem::path& home, std::string_view uuid);

// Removes every folder of our naming in the web-sessions folder except that of the open web window, if
// any; holds the web-window lock meanwhile, so that no window is built half-way through.
void remove_stale_web_sessions(CommerceState& state, const std::filesystem::path& home);

}  // namespace tessera::commerce
