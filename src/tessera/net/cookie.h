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
  std::string value;                 // as received, quotes included
  // The attributes that take effect; of several of one kind the last sound one wins.
  std::optional<std::string> domain;   // as written (leading dots kept); callers may replace it by a host
  std::optional<std::string> path;     // begins with "/"
  std::optional<std::int64_t> max_age; // seconds, may be 0 or negative (expired)
  std::optional<std::int64_t> expires; // Unix seconds
  bool secure = false;
  bool http_only = false;
  std::optional<SameSite> same_site;
  std::vector<CookieAttribute> other_attributes;
};

// Parses one Set-Cookie header value. The error text is for diagnostics, never for the user.
Result<Cookie> parse_set_cookie(std::string_view header_value);

// Reads an HTTP cookie date (the Expires attribute) as Unix seconds; none when it is not one.
std::optional<std::int64_t> parse_cookie_date(std::string_view text);

// The cookie as a browser's cookie store files it. The store keeps cookies host-only: `domain` is a bare
// host, never with a leading dot, so no sub-host ever receives it.
struct StoreCookie {
  std::string name;
  std::string value;
  std::string domain;
  std::string path;                     // the cookie's Path, "/" when it has none
  std::optional<std::int64_t> expires;  // Unix seconds; none = ends with the session
  bool secure = false;
  bool http_only = false;
  std::optional<SameSite> same_site;    // none = the store's default
};

// When the cookie ends, in Unix seconds, counted from `now` (Unix seconds): Max-Age before Expires; a
// Max-Age of zero or less gives a time already past. None for a session cookie.
std::optional<std::int64_t> cookie_expiry(const Cookie& cookie, std::int64_t now);

// The store form of a cookie whose domain the caller has set to the host it belongs to (leading dots
// dropped). Fails when the cookie names no domain.
Result<StoreCookie> store_cookie(const Cookie& cookie, std::int64_t now);

}  // namespace tessera::net
