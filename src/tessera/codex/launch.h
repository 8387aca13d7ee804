// Detecting the Codex desktop app and the command-line tool installed by the assistant, and starting
// either: the desktop app through its desktop entry, the tool in a new terminal window that waits for
// Enter after the tool exits.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tessera/codex/codex_messages.h"
#include "tessera/util/result.h"

namespace tessera::codex {

struct RuntimeStatus {
  std::string platform;
  bool desktop_installed = false;
  bool cli_installed = false;
};

// {"platform", "desktopInstalled", "cliInstalled"} in this order.
nlohmann::ordered_json serialize_runtime_status(const RuntimeStatus& status);

// Never fails: what cannot be examined counts as not installed.
RuntimeStatus probe_runtime();

// The desktop app's entry: the first usable desktop entry whose id begins with "OpenAI.Codex" (in any
// letter case, as the app's package name is matched); none when there is none.
std::optional<std::filesystem::path> find_codex_desktop_entry();

util::Status launch_desktop_app();

util::Status open_codex_terminal();

}  // namespace tessera::codex
