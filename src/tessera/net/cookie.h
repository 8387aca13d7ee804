// Set-Cookie values, read strictly: the cookie's name must be an HTTP token and its value cookie octets
// (optionally inside one pair of double quotes); a control character anywhere refuses the whole value.
// Attribute names are compared without regard to letter case; an attribute whose value does not make
// sense (a Max-Age that is no number, an unreadable Expires date, an unknown SameSite) is ignored, the
// cookie itself is kept. Attributes we do not know are kept as received.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessera/net/url.h"
#include "tessera/util/result.h"

namespace tessera::net {

enum class SameSite { Strict, Lax, None };

// An attribute this parser has no meaning for ("Partitioned", "Priority=High", ...).
struct CookieAttribute {
  std::string name;                  // as written
  std::optional<std::string> value;  // none when there was no "="
};

struct Cookie {
  std::string name;
  std::string value;  // as received, quotes included
  // The attributes that take effect; of several of one kind the last sound one wins.
  std::optional<std::string> domain;    // as written (leading dots kept)
  std::optional<std::string> path;      // begins with "/"
  std::optional<std::int64_t> max_age;  // seconds, may be 0 or negative (expired)
  std::optional<std::int64_t> expires;  // Unix seconds
  bool secure = false;
  bool http_only = false;
  std::optional<SameSite> same_site;
  std::vector<CookieAttribute> other_attributes;
};

// Parses one Set-Cookie header value. The error text is for diagnostics, never for the user.
util::Result<Cookie> parse_set_cookie(std::string_view header_value);

// Reads an HTTP cookie date (the Expires attribute) as Unix seconds; none when it is not one.
std::optional<std::int64_t> parse_cookie_date(std::string_view text);

// The cookie as a browser's cookie store files it (RFC 6265, section 5.3).
struct StoreCookie {
  std::string name;
  std::string value;
  std::string domain;                   // a host, without a leading dot
  bool host_only = true;                // sent to `domain` only; false: to the hosts below it as well
  std::string path;                     // begins with "/"
  std::optional<std::int64_t> expires;  // Unix seconds; none = ends with the session
  bool secure = false;
  bool http_only = false;
  std::optional<SameSite> same_site;  // none = the store's default
};

// When the cookie ends, in Unix seconds, counted from `now` (Unix seconds): Max-Age before Expires; a
// Max-Age of zero or less gives a time already past. None for a session cookie.
std::optional<std::int64_t> cookie_expiry(const Cookie& cookie, std::int64_t now);

// The path a cookie without a Path attribute gets from the path of the address it came with: everything
// before the path's last "/", or "/" when that leaves nothing (RFC 6265, section 5.1.4).
std::string default_cookie_path(std::string_view request_path);

// Whether a cookie keeps what its name's prefix promises (compared without regard to letter case):
// "__Secure-" is Secure; "__Host-" is Secure, host-only and on the path "/".
bool keeps_prefix_rules(const StoreCookie& cookie);

// What a browser keeps of `cookie`, received at `now` (Unix seconds) in the answer to `request`: without a
// Domain attribute a host-only cookie of the request's host; with one (leading dots dropped, lower case)
// a cookie of that domain, which must be the request's host or a domain above it; its Path, or else the
// request's default path; its expiry made absolute. A cookie whose prefix rules it breaks, or which
// carries a prefix and did not come over https, is not kept. The error text is for diagnostics.
util::Result<StoreCookie> receive_cookie(const Cookie& cookie, const Url& request, std::int64_t now);

}  // namespace tessera::net
