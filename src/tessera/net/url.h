// A URL parser that follows the WHATWG URL Standard (the browsers' parser), with the domain-to-ASCII step
// done by libidn2.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessera::net {

struct Url {
  std::string scheme;    // lower-case, without ":"
  std::string username;  // percent-encoded as serialised
  std::string password;
  std::optional<std::string> host;      // serialised host: domain, "1.2.3.4", "[::1]", opaque or "" (empty host)
  std::optional<std::uint16_t> port;    // none when absent or the scheme's default
  bool opaque_path = false;             // "mailto:x", "javascript:..."
  std::string opaque;                   // the path when opaque_path
  std::vector<std::string> path;        // path segments otherwise
  std::optional<std::string> query;     // without "?"; set (possibly empty) when a "?" was present
  std::optional<std::string> fragment;  // without "#"

  bool is_special() const;
  bool has_credentials() const { return !username.empty() || !password.empty(); }

  // Serialisations as the URL API's getters give them.
  std::string href() const;
  std::string origin() const;     // "null" for opaque origins
  std::string protocol() const;   // "https:"
  std::string host_port() const;  // the `host` getter: hostname plus ":port" when a port is set
  std::string hostname() const;
  std::string pathname() const;
  std::string search() const;  // "" or "?query"
  std::string hash() const;    // "" or "#fragment"
};

// Parses `input` (UTF-8; a byte sequence that is not UTF-8 is read as U+FFFD, as a browser decodes it)
// against an optional base URL. Empty on failure.
std::optional<Url> parse_url(std::string_view input, const Url* base = nullptr);

// Default port of a special scheme (http 80, https 443, ws 80, wss 443, ftp 21), if any.
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace tessera::net
