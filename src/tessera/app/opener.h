// Opening one of a fixed set of pages in the user's default browser (`tessera_open`).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tessera/util/result.h"

namespace tessera {

inline constexpr const char* kUnknownSiteEntry = "未知网站入口";
inline constexpr const char* kBrowserUnavailable = "无法打开浏览器，请手动访问网站";

// The address of a page kind ("register", "keys", "account", "shop", "download", "source"), compared
// exactly; none for any other text.
std::optional<std::string> external_entry_address(std::string_view kind);

}  // namespace tessera
