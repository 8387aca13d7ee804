/*
 * Maps page kinds to a site and a path, builds their https addresses from hosts fixed at build
 * time, and checks addresses against the web window's five-host allow-list. entry_url finds the
 * kind in kEntries, asks site_origin for the site's origin, appends the path and parses the
 * result. allow_web_navigation and new_window_redirect both rest on is_allowed_site_url, which
 * compares against web_window_hosts. The download-name and same-origin helpers use no shared
 * state.
 */
#include "tessera/commerce/site_rules.h"

#include <algorithm>
#include <array>

#include "tessera/build_config.h"
#include "tessera/commerce/commerce_messages.h"
#include "tessera/net/relay.h"

namespace tessera::commerce {
namespace {

// kind is the lookup key, site is passed to site_origin, and path is appended to that origin as
// written.
struct Entry {
  std::string_view kind;
  std::string_view site;
  std::string_view path;
};

// Searched in order, so the first matching kind wins. Example: "orders" gives site_origin("shop")
// + "/me/orders", an https address on the shop host.
constexpr std::array<Entry, 6> kEntries = {{
    {"home", "home", "/"},
    {"shop", "shop", "/"},
    {"forum", "forum", "/"},
    {"learn", "learn", "/"},
    {"orders", "shop", "/me/orders"},
    {"account", "shop", "/me"},
}};

}  // namespace

std::string site_origin(std::string_view kind) {
  const auto https = [](const char* host) { return std::string("https://") + host; };
  if (kind == "forum") return https(build::kForumHost);
  if (kind == "learn") return https(build::kLearnHost);
  if (kind == "shop") return https(build::kShopHost);
  if (kind == "home") return https(build::kSiteHost);
  // entry_url never reaches this, because each entry's site is one of the four kinds above.
  return net::api_origin();
}

util::Result<net::Url> entry_url(std::string_view kind) {
  for (const Entry& entry : kEntries) {
    if (entry.kind != kind) continue;
    auto url = net::parse_url(site_origin(entry.site) + std::string(entry.path));
    if (!url) return util::fail(kInvalidAddress);
    return *std::move(url);
  }
  return util::fail(kUnknownEntry);
}

std::vector<std::string> web_window_hosts() {
  return {build::kRelayHost, build::kShopHost, build::kForumHost, build::kLearnHost, build::kSiteHost};
}

bool is_allowed_site_url(const net::Url& address) {
  if (!address.username.empty() || !address.password.empty()) return false;
  if (address.scheme != "https" || address.port.value_or(443) != 443 || !address.host) return false;
  const auto hosts = web_window_hosts();
  // Exact string match, so a subdomain of an allowed host is not on the list.
  return std::find(hosts.begin(), hosts.end(), *address.host) != hosts.end();
}

bool allow_web_navigation(const net::Url& address) {
  return address.href() == "about:blank" || is_allowed_site_url(address);
}

std::optional<net::Url> new_window_redirect(const net::Url& address) {
  if (!is_allowed_site_url(address)) return std::nullopt;
  return address;
}

std::string safe_download_name(std::string_view suggested) {
  const std::size_t folder = suggested.find_last_of("/\\");
  // Example: "a/b\..c.txt" keeps "..c.txt" after the last backslash, and the leading dots are then
  // dropped, giving "c.txt"; ".." gives "".
  if (folder != std::string_view::npos) suggested.remove_prefix(folder + 1);
  const std::size_t first = suggested.find_first_not_of('.');
  return first == std::string_view::npos ? std::string() : std::string(suggested.substr(first));
}

bool same_origin(const net::Url& a, const net::Url& b) {
  const auto port = net::default_port(a.scheme);
  if (!port || !a.host || !b.host) return false;
  return a.scheme == b.scheme && *a.host == *b.host && a.port.value_or(*port) == b.port.value_or(*port);
}

}  // namespace tessera::commerce
