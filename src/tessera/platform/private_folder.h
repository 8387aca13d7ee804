// Folders of the assistant below the user's home, reached one component at a time without ever following
// a link: opened (and created, 0700, where missing) and removed with everything inside them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tessera/platform/unique_fd.h"

namespace tessera::platform {

// Opens the folder `base`/`relative`, component by component below `base`, creating the missing ones
// (0700). `base` itself is opened as given; a component that is a link, or no folder, fails. None on
// failure.
std::optional<UniqueFd> open_private_folder(const std::filesystem::path& base, const std::filesystem::path& relative,
                                            bool create);

// The names in the folder open as `folder` (not "." or "..").
std::vector<std::string> folder_entries(int folder);

// Removes the entry `name` of the folder open as `parent`: a folder with everything in it, anything else
// (a link included, which is removed and never followed) by itself. False when something stayed; at most
// `max_depth` levels of folders are entered.
bool remove_entry_tree(int parent, const std::string& name, int max_depth = 64);

}  // namespace tessera::platform
