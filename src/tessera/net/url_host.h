// Internal to net: the host part of the URL parser (url.cpp), shared by its three files. url_host.cpp holds
// the percent-encode sets and the host parser (IPv6, IPv4, opaque hosts), url_idna.cpp the domain-to-ASCII
// step (UTS #46 with libidn2, Punycode, the bidi and joiner rules); url.cpp the parser's state machine.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessera::net::detail {

// The percent-encode sets.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// Appends the byte, or every byte of the text, percent-encoded when it is in the set.
void append_encoded(std::string& out, unsigned char c, EncodeSet set);
void append_encoded(std::string& out, std::string_view s, EncodeSet set);

// The host parser; the serialised host ("[::1]", "1.2.3.4", a domain, an opaque host) or nothing.
std::optional<std::string> parse_host(std::string_view input, bool is_opaque);

// Domain to ASCII (UTS #46 ToASCII as the host parser runs it) of valid UTF-8 text; nothing on failure. The
// host parser's own checks (empty result, forbidden domain code points) are the caller's.
std::optional<std::string> domain_to_ascii(std::string_view domain);

}  // namespace tessera::net::detail
