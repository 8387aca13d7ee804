// ASCII letter case and hexadecimal digits, for texts where only ASCII letters count (host names, header
// names, identifiers); every other byte is left as it is.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace tessera::util {

constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

constexpr bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

constexpr bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// True when every character is a hexadecimal digit (so also for the empty text).
constexpr bool is_hex(std::string_view text) { return std::all_of(text.begin(), text.end(), is_hex_digit); }

}  // namespace tessera::util
