// The host part of the URL parser: the percent-encode sets and the host parser (IPv6, IPv4 and opaque hosts;
// domains go through url_idna.cpp). Bytes are handled as in url.cpp: every byte of a non-ASCII code point is
// in every percent-encode set.
#include "tessera/net/url_host.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tessera/util/ascii.h"
#include "tessera/util/utf8.h"

namespace tessera::net::detail {
namespace {

// One 128-bit table per set for the ASCII range; everything above U+007E is in every set.
struct EncodeTable {
  // Indexed by byte value 0 to 127; true means the byte is percent-encoded.
  std::array<bool, 128> bits{};
};

// The sets nest, and each branch returns once its own characters are in. C0Control covers
// 0x00–0x1F and 0x7F. Fragment adds five characters to C0Control. Query adds five others.
// SpecialQuery is Query plus the apostrophe. Path is Query plus five more, and Userinfo is Path
// plus nine more.
constexpr EncodeTable make_table(EncodeSet set) {
  EncodeTable t;
  for (int c = 0; c < 0x20; ++c) t.bits[c] = true;
  t.bits[0x7F] = true;
  auto add = [&t](std::string_view chars) {
    for (char c : chars) t.bits[static_cast<unsigned char>(c)] = true;
  };
  if (set == EncodeSet::C0Control) return t;
  if (set == EncodeSet::Fragment) {
    add(" \"<>`");
    return t;
  }
  add(" \"#<>");  // the query set
  if (set == EncodeSet::Query) return t;
  if (set == EncodeSet::SpecialQuery) {
    add("'");
    return t;
  }
  add("?^`{}");  // the path set
  if (set == EncodeSet::Path) return t;
  add("/:;=@[\\]|");  // the userinfo set
  return t;
}

// in_set indexes this array by the enum's value, so its order must match the order of EncodeSet.
constexpr std::array<EncodeTable, 6> kEncodeTables = {
    make_table(EncodeSet::C0Control),    make_table(EncodeSet::Fragment), make_table(EncodeSet::Query),
    make_table(EncodeSet::SpecialQuery), make_table(EncodeSet::Path),     make_table(EncodeSet::Userinfo)};

bool in_set(unsigned char c, EncodeSet set) {
  // The c >= 0x80 test comes first, so the 128-entry table is never read out of range.
  return c >= 0x80 || kEncodeTables[static_cast<std::size_t>(set)].bits[c];
}

// Forbidden host code points; the forbidden domain code points add C0 controls, "%" and U+007F.
constexpr bool is_forbidden_host(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}
constexpr bool is_forbidden_domain(unsigned char c) {
  return is_forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// The IPv6 parser; the serialised form (with brackets) or nothing.
std::optional<std::string> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  int piece_index = 0;
  int compress = -1;
  std::size_t p = 0;
  // Returns -1 past the end, so every lookahead below can read one or two places beyond the input.
  const auto at = [&](std::size_t i) -> int { return i < input.size() ? static_cast<unsigned char>(input[i]) : -1; };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // A leading "::" counts as one piece, so compress and piece_index both become 1.
    compress = ++piece_index;
  }
  while (at(p) != -1) {
    if (piece_index == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece_index;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && util::is_hex_digit(at(p))) {
      value = value * 16 + static_cast<unsigned>(util::hex_digit_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // Rewinds over the hex digits just read so that they are parsed again as the decimal start
      // of an embedded IPv4 address.
      p -= static_cast<std::size_t>(length);
      // The embedded IPv4 address fills two 16-bit pieces, so it may start no later than piece 6.
      if (piece_index > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!util::is_ascii_digit(at(p))) return std::nullopt;
        while (util::is_ascii_digit(at(p))) {
          const int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single trailing colon is refused.
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  // Moves the pieces after the compression point to the end. For "1::2", address is [1,2,0,…] with
  // compress 1 and piece_index 2, so one swap moves the 2 to address[7].
  if (compress != -1) {
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return std::nullopt;
  }

  // Serialise: the first longest run of two or more zero pieces is compressed.
  int best_start = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      // Writes "::" at the start; elsewhere writes a single ':' because the piece before already
      // wrote one. For [1,0,…,0] the result is "[1::]".
      out += (i == 0) ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    const unsigned v = address[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (v >> shift) & 0xF;
      // Leading zero digits are dropped, and shift 0 always prints one digit, so a zero piece
      // becomes "0".
      if (digit != 0 || started || shift == 0) {
        out += kHex[digit];
        started = true;
      }
    }
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// The IPv4 number parser. Values above 2^32 saturate: they fail the range checks either way.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
  // A bare "0x" leaves s empty; the loop then never runs and the value is 0.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char ch : s) {
    unsigned digit;
    if (radix == 16 && util::is_hex_digit(ch)) {
      digit = static_cast<unsigned>(util::hex_digit_value(ch));
    } else if (util::is_ascii_digit(ch) && static_cast<unsigned>(ch - '0') < radix) {
      digit = static_cast<unsigned>(ch - '0');
    } else {
      return std::nullopt;
    }
    // Capping at 2^33 keeps value * radix far from 64-bit overflow while staying above every valid
    // number.
    value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 33);
  }
  return value;
}

bool ends_in_number(std::string_view domain) {
  auto parts = util::split_dots(domain);
  // An empty last part is dropped once, so "1.2.3.4." is judged by "4". A domain that is only an
  // empty part does not count as a number.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  // An all-digit label counts even when it does not parse. "a.09" ends in a number, since 9 is no
  // octal digit, so parse_ipv4 then fails the host.
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return util::is_ascii_digit(c); })) {
    return true;
  }
  return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view domain) {
  auto parts = util::split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last number fills the bytes the others left: with two numbers it must be below 2^24, so
  // "1.16777216" fails.
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  // Each earlier number, already checked to be at most 255, takes one byte from the top: the
  // number at i goes to bits 8·(3−i).
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return std::to_string((ipv4 >> 24) & 0xFF) + '.' + std::to_string((ipv4 >> 16) & 0xFF) + '.' +
         std::to_string((ipv4 >> 8) & 0xFF) + '.' + std::to_string(ipv4 & 0xFF);
}

std::optional<std::string> parse_opaque_host(std::string_view input) {
  for (char c : input) {
    // Unlike a domain, an opaque host allows '%' and C0 controls; only C0 controls and bytes above
    // 0x7E are then encoded.
    if (is_forbidden_host(static_cast<unsigned char>(c))) return std::nullopt;
  }
  std::string out;
  append_encoded(out, input, EncodeSet::C0Control);
  return out;
}

}  // namespace

void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (in_set(c, set)) {
    out += '%';
    // Upper-case hex digits, high nibble first: a space becomes "%20".
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  } else {
    out += static_cast<char>(c);
  }
}

void append_encoded(std::string& out, std::string_view s, EncodeSet set) {
  for (char c : s) append_encoded(out, static_cast<unsigned char>(c), set);
}

// The host parser; the serialised host or nothing.
std::optional<std::string> parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    // A lone "[" has '[' as its last byte as well, so it fails here; the size check guards the
    // substr below.
    if (input.back() != ']' || input.size() < 2) return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (is_opaque) return parse_opaque_host(input);
  // The text is percent-decoded and then made valid UTF-8, because domain_to_ascii expects valid
  // UTF-8.
  const std::string domain = util::repair_utf8(util::percent_decode(input));
  auto ascii = domain_to_ascii(domain);
  const auto forbidden = [](char c) { return is_forbidden_domain(static_cast<unsigned char>(c)); };
  // An empty result and any forbidden domain code point left after mapping both fail the host.
  if (!ascii || ascii->empty() || std::any_of(ascii->begin(), ascii->end(), forbidden)) return std::nullopt;
  // A domain whose last label is numeric must be a valid IPv4 address, or the host fails; it is
  // never kept as a domain.
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

}  // namespace tessera::net::detail
