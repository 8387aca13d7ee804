// The application/x-www-form-urlencoded reading of a query, as browsers do it (URLSearchParams).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessera::net {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// Splits at "&" (empty pieces skipped), then each piece at its first "=" (none: the value is empty);
// "+" becomes a blank and percent escapes are decoded. The bytes are returned as decoded, not checked for
// UTF-8: callers compare them with what they expect.
QueryPairs parse_form_urlencoded(std::string_view query);

}  // namespace tessera::net
