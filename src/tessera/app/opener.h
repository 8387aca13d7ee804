// Opening one of a fixed set of pages in the user's default browser (`tessera_open`), the command app/
// answers itself.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tessera/command/command.h"
#include "tessera/util/result.h"

namespace tessera::app {

inline constexpr const char* kUnknownSiteEntry = "未知网站入口";
inline constexpr const char* kBrowserUnavailable = "无法打开浏览器，请手动访问网站";

// The address of a page kind ("register", "keys", "account", "shop", "download", "source"), compared
// exactly; none for any other text.
std::optional<std::string> external_entry_address(std::string_view kind);

struct OpenArgs {
  std::string kind;
};
command::CommandResult run_open(const command::CommandContext& ctx, const OpenArgs& args);

// The entries of the commands app/ answers itself.
std::span<const command::CommandEntry> app_command_entries();

}  // namespace tessera::app
