// The five built-in sites the web window may show, the entry addresses of the page kinds, and the rules
// that keep the window on those sites. The hosts are fixed when the program is built.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessera/net/url.h"
#include "tessera/util/result.h"

namespace tessera::commerce {

// "https://" and the host of a site kind: "home" (the maker's bare web domain), "shop", "forum",
// "learn"; any other text gives the relay's API origin. No trailing slash.
std::string site_origin(std::string_view kind);

// The address a page kind opens: "home", "shop", "forum", "learn" (each site's root), "orders" (the shop's
// "/me/orders"), "account" (the shop's "/me"). Kinds are compared byte for byte. Fails with kUnknownEntry
// for any other kind, kInvalidAddress when the address does not parse.
util::Result<net::Url> entry_url(std::string_view kind);

// The hosts of the five built-in sites, the web window's allow-list: the relay, the shop, the forum, the
// learning site and the maker's bare web domain.
std::vector<std::string> web_window_hosts();

// Whether the web window may show the address: https on port 443, no user name or password, and a host
// that is exactly one of the allow-list's. Path, query and fragment do not matter.
bool is_allowed_site_url(const net::Url& address);

// The web window's navigation filter, for the pages of its main frame: "about:blank" exactly (the
// window's first page), or an allowed address. Frames load as in a browser.
bool allow_web_navigation(const net::Url& address);

// What the web window does when a page asks for a new window: the new window is always refused; when
// the address is allowed, the web window itself moves there (the address returned). "about:blank" is
// not followed.
std::optional<net::Url> new_window_redirect(const net::Url& address);

// The name the save dialog proposes for a download the site suggests as `suggested`: its last part after
// any slash or backslash, without leading dots (never a folder, never a hidden file); empty when nothing
// is left.
std::string safe_download_name(std::string_view suggested);

// Scheme, host and port equal (a port left out counts as the scheme's default). Only addresses with a
// host and a default port (http, https, ws, wss, ftp) have such an origin; any other address matches
// nothing.
bool same_origin(const net::Url& a, const net::Url& b);

}  // namespace tessera::commerce
