// The texts the user reads from this module, each defined once.
#pragma once

namespace tessera::app {

inline constexpr const char* kUnknownSiteEntry = "未知网站入口";
inline constexpr const char* kBrowserUnavailable = "无法打开浏览器，请手动访问网站";

}  // namespace tessera::app
