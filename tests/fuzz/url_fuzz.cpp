// The URL parser, alone or against a base (the text before a first NUL), and the form decoding of
// the query. A parsed address's href must parse again to the same href.
#include "fuzz_input.h"
#include "tessera/net/form_urlencoded.h"
#include "tessera/net/url.h"

using namespace tessera;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const auto [first, second] = fuzz::split_at(text, '\0');
  std::optional<net::Url> url;
  if (second.data()) {
    const auto base = net::parse_url(first);
    url = net::parse_url(second, base ? &*base : nullptr);
  } else {
    url = net::parse_url(text);
  }
  (void)net::parse_form_urlencoded(text);
  if (!url) return 0;
  const std::string href = url->href();
  (void)url->origin();
  (void)url->host_port();
  if (url->query) (void)net::parse_form_urlencoded(*url->query);
  const auto again = net::parse_url(href);
  fuzz::require(again.has_value(), "an href parses again");
  fuzz::require(again->href() == href, "an href parses again to itself");
  return 0;
}
