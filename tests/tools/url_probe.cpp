// url-probe: parses each line of standard input, "input" or "input<TAB>base", and prints one line for it:
// the parsed href, or "failure" (also when the base does not parse). The first tab separates the two;
// the parser drops tabs and newlines anyway, so a line can carry every input that matters.
#include <iostream>
#include <optional>
#include <string>

#include "tessera/net/url.h"

int main() {
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::string_view input = line;
    std::optional<std::string_view> base_text;
    if (const auto tab = input.find('\t'); tab != std::string_view::npos) {
      base_text = input.substr(tab + 1);
      input = input.substr(0, tab);
    }
    std::optional<tessera::net::Url> base;
    if (base_text) base = tessera::net::parse_url(*base_text);
    std::optional<tessera::net::Url> url;
    if (!base_text || base) url = tessera::net::parse_url(input, base ? &*base : nullptr);
    std::cout << (url ? url->href() : std::string("failure")) << '\n';
  }
  return std::cout.good() ? 0 : 1;
}
