#include "tessera/net/form_urlencoded.h"

#include <algorithm>

#include "tessera/util/ascii.h"

namespace tessera::net {
namespace {

// "+" is a blank; "%" with two hexadecimal digits is a byte, any other "%" stays as it is. ("+" and the
// blank are no hexadecimal digits, so turning them first changes no "%" sequence.)
std::string decode(std::string_view s) {
  std::string blanks(s);
  std::replace(blanks.begin(), blanks.end(), '+', ' ');
  return util::percent_decode(blanks);
}

}  // namespace

QueryPairs parse_form_urlencoded(std::string_view query) {
  QueryPairs pairs;
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (!piece.empty()) {
      const std::size_t eq = piece.find('=');
      if (eq == std::string_view::npos) {
        pairs.emplace_back(decode(piece), std::string());
      } else {
        pairs.emplace_back(decode(piece.substr(0, eq)), decode(piece.substr(eq + 1)));
      }
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return pairs;
}

}  // namespace tessera::net
