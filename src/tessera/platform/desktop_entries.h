// Finding and starting applications through the XDG desktop entries installed for the user and the
// system. An entry counts when GIO accepts it as an application that can run here (not hidden, its
// TryExec and Exec programs present).
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "tessera/util/result.h"

namespace tessera::platform {

// The folders searched, most important first: $XDG_DATA_HOME (or ~/.local/share), then each folder of
// $XDG_DATA_DIRS (or /usr/local/share:/usr/share), each with "applications" appended. Read from the
// environment at every call, so that an app installed while the assistant runs is seen.
std::vector<std::filesystem::path> desktop_entry_folders();

// The first usable entry (by desktop-file id) whose id begins with `id_prefix`, compared without regard
// to ASCII letter case; none when there is none.
std::optional<std::filesystem::path> find_desktop_entry(std::string_view id_prefix);

// Starts the application of a desktop entry through GIO. Fails with GIO's description.
util::Status launch_desktop_entry(const std::filesystem::path& entry);

}  // namespace tessera::platform
