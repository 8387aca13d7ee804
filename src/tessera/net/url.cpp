// The WHATWG URL Standard's basic URL parser (no state override: the setters are not needed here), its host
// parser and its serialisers. The input is handled as UTF-8 bytes: every byte of a non-ASCII code point is
// in every percent-encode set, so encoding byte by byte equals "UTF-8 percent-encode" of the code point,
// and all the parser's decisions are on ASCII code points. Input that is not valid UTF-8 is first decoded
// the way a browser would (each bad sequence becomes U+FFFD), so the parser only ever sees scalar values.
#include "tessera/net/url.h"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "tessera/util/ascii.h"
#include "tessera/util/utf8.h"

namespace tessera::net {
namespace {

// ---------------------------------------------------------------------------------------------------
// Code point classes and percent-encoding

constexpr bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_hex(int c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr bool is_ascii_alnum(int c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
constexpr char to_lower(char c) { return ascii_lower(c); }
constexpr int hex_value(int c) {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

constexpr bool iequals(std::string_view a, std::string_view b) { return ascii_iequals(a, b); }

enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// One 128-bit table per set for the ASCII range; everything above U+007E is in every set.
struct EncodeTable {
  std::array<bool, 128> bits{};
};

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

constexpr std::array<EncodeTable, 6> kEncodeTables = {
    make_table(EncodeSet::C0Control), make_table(EncodeSet::Fragment), make_table(EncodeSet::Query),
    make_table(EncodeSet::SpecialQuery), make_table(EncodeSet::Path), make_table(EncodeSet::Userinfo)};

bool in_set(unsigned char c, EncodeSet set) {
  return c >= 0x80 || kEncodeTables[static_cast<std::size_t>(set)].bits[c];
}

void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (in_set(c, set)) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  } else {
    out += static_cast<char>(c);
  }
}

void append_encoded(std::string& out, std::string_view s, EncodeSet set) {
  for (char c : s) append_encoded(out, static_cast<unsigned char>(c), set);
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_ascii_hex(s[i + 1]) && is_ascii_hex(s[i + 2])) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------------
// Hosts

// Forbidden host code points; the forbidden domain code points add C0 controls, "%" and U+007F.
constexpr bool is_forbidden_host(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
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
  const auto at = [&](std::size_t i) -> int { return i < input.size() ? static_cast<unsigned char>(input[i]) : -1; };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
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
    while (length < 4 && is_ascii_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= static_cast<std::size_t>(length);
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
        if (!is_ascii_digit(at(p))) return std::nullopt;
        while (is_ascii_digit(at(p))) {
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
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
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
      out += (i == 0) ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    const unsigned v = address[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (v >> shift) & 0xF;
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
    if (radix == 16 && is_ascii_hex(ch)) {
      digit = static_cast<unsigned>(hex_value(ch));
    } else if (is_ascii_digit(ch) && static_cast<unsigned>(ch - '0') < radix) {
      digit = static_cast<unsigned>(ch - '0');
    } else {
      return std::nullopt;
    }
    value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 33);
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return parts;
}

bool ends_in_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_ascii_digit(c); })) {
    return true;
  }
  return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view domain) {
  auto parts = split_dots(domain);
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
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return std::to_string((ipv4 >> 24) & 0xFF) + '.' + std::to_string((ipv4 >> 16) & 0xFF) + '.' +
         std::to_string((ipv4 >> 8) & 0xFF) + '.' + std::to_string(ipv4 & 0xFF);
}

bool starts_with_xn(std::string_view label) { return label.size() >= 4 && iequals(label.substr(0, 4), "xn--"); }

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// libidn2's lookup of a NUL-free string: IDN2_OK and the result in `out`, or libidn2's error code.
int idn2_lookup(const std::string& input, int flags, std::string& out) {
  std::uint8_t* result = nullptr;
  const int rc = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(input.c_str()), &result, flags);
  std::unique_ptr<std::uint8_t, decltype(&idn2_free)> owner(result, &idn2_free);
  if (rc == IDN2_OK) out = ascii_lower(reinterpret_cast<const char*>(result));
  return rc;
}

// The code points of valid UTF-8 text.
std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    const std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    if (i + n > s.size()) break;
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(c);
    i += n;
  }
  return out;
}

// Bidi classes, as far as the label rules of RFC 5893 need them here: approximations by block, each
// erring towards refusing a domain. NSM: the combining marks of Latin, Hebrew and Arabic.
bool is_nonspacing_mark(char32_t c) {
  return (c >= 0x0300 && c <= 0x036F) || (c >= 0x0591 && c <= 0x05BD) || c == 0x05BF || c == 0x05C1 ||
         c == 0x05C2 || c == 0x05C4 || c == 0x05C5 || c == 0x05C7 || (c >= 0x0610 && c <= 0x061A) ||
         (c >= 0x064B && c <= 0x065F) || c == 0x0670 || (c >= 0x06D6 && c <= 0x06DC) ||
         (c >= 0x06DF && c <= 0x06E4) || c == 0x06E7 || c == 0x06E8 || (c >= 0x06EA && c <= 0x06ED);
}
// R, AL and AN: the blocks of the right-to-left scripts less their marks. They make a domain a "Bidi
// domain name".
bool is_rtl(char32_t c) {
  return ((c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) || (c >= 0xFE70 && c <= 0xFEFE) ||
          (c >= 0x10800 && c <= 0x10FFF) || (c >= 0x1E800 && c <= 0x1EFFF)) &&
         !is_nonspacing_mark(c);
}
// Arabic-Indic digits and the other AN code points, which a label must not mix with European digits.
bool is_arabic_number(char32_t c) {
  return (c >= 0x0600 && c <= 0x0605) || (c >= 0x0660 && c <= 0x0669) || c == 0x066B || c == 0x066C ||
         c == 0x06DD || c == 0x0890 || c == 0x0891 || c == 0x08E2 || (c >= 0x10E60 && c <= 0x10E7E);
}
bool is_european_number(char32_t c) { return (c >= '0' && c <= '9') || (c >= 0x06F0 && c <= 0x06F9); }
// Letters that are surely strong left-to-right: ASCII, Latin, Greek, Cyrillic, Armenian, kana, CJK, Hangul.
// Outside these the class is not known here, and a Bidi domain is refused rather than let through.
bool is_surely_ltr(char32_t c) {
  return (c < 0x80 && is_ascii_alpha(static_cast<int>(c))) || (c >= 0x00C0 && c <= 0x024F && c != 0xD7 && c != 0xF7) ||
         (c >= 0x0388 && c <= 0x03F5) || (c >= 0x0400 && c <= 0x0482) || (c >= 0x048A && c <= 0x052F) ||
         (c >= 0x0531 && c <= 0x0587) || (c >= 0x3041 && c <= 0x3096) || (c >= 0x30A1 && c <= 0x30FA) ||
         (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7A3) ||
         (c >= 0x20000 && c <= 0x3134F);
}

enum class LabelRules { Full, WithoutIdna2008 };

// UTS #46 ToASCII of one label (or of a run that the mapping may still split at a dot) with the URL
// Standard's options. libidn2 maps by UTS #46 but then applies IDNA2008's own code point rules, which refuse
// labels that UTS #46 keeps: symbols and emoji (U+2603 "xn--n3h"), unassigned-in-IDNA2008 and CONTEXTO code
// points. For those the transitional run is UTS #46 without the IDNA2008 tests (and without the Bidi test,
// see passes_bidi), and it maps exactly as the non-transitional one does when the label holds none of
// the four deviation characters (U+00DF, U+03C2, ZWNJ, ZWJ). A-labels are never mapped, so the check is on
// the label as given.
std::optional<std::string> label_to_ascii(std::string_view label, LabelRules& rules) {
  // libidn2 reads a NUL-terminated string; U+0000 is a forbidden domain code point anyway.
  if (label.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string input(label);
  std::string out;
  const int rc = idn2_lookup(input, IDN2_NONTRANSITIONAL, out);
  if (rc == IDN2_OK) return out;
  const bool idna2008_only = rc == IDN2_DISALLOWED || rc == IDN2_CONTEXTO || rc == IDN2_CONTEXTO_NO_RULE ||
                             rc == IDN2_UNASSIGNED;
  static constexpr std::string_view kDeviations[] = {"\xC3\x9F", "\xCF\x82", "\xE2\x80\x8C", "\xE2\x80\x8D"};
  const bool deviation = std::any_of(std::begin(kDeviations), std::end(kDeviations),
                                     [&](std::string_view d) { return label.find(d) != std::string_view::npos; });
  if (!idna2008_only || deviation || idn2_lookup(input, IDN2_TRANSITIONAL, out) != IDN2_OK) return std::nullopt;
  rules = LabelRules::WithoutIdna2008;
  return out;
}

// The Unicode form of an A-label (no checks: libidn2 made or verified it), for the Bidi test.
std::string alabel_to_unicode(const std::string& label) {
  char* out = nullptr;
  const int rc = idn2_to_unicode_8z8z(label.c_str(), &out, 0);
  std::unique_ptr<char, decltype(&idn2_free)> owner(out, &idn2_free);
  return rc == IDN2_OK && out ? std::string(out) : std::string();
}

// CheckBidi for a domain already converted label by label. libidn2 applies RFC 5893 to each label that
// holds right-to-left characters, but misses its rule 4 (no European and Arabic-Indic digits together)
// and lets a label end in a neutral followed by marks; both are checked here. In a Bidi domain name every
// other label must pass the rules too: start with a strong left-to-right character and end with one or a
// digit. A label converted without the IDNA2008 tests had no Bidi test at all, so a Bidi domain holding one
// is refused.
bool passes_bidi(std::string_view ascii_domain, bool unchecked_label) {
  std::vector<std::vector<char32_t>> labels;
  bool bidi_domain = false;
  for (std::string_view label : split_dots(ascii_domain)) {
    labels.push_back(code_points(starts_with_xn(label) ? alabel_to_unicode(std::string(label)) : std::string(label)));
    bidi_domain = bidi_domain || std::any_of(labels.back().begin(), labels.back().end(), is_rtl);
  }
  if (!bidi_domain) return true;
  if (unchecked_label) return false;
  for (const auto& label : labels) {
    if (label.empty()) continue;
    // Rules 3 and 6 look at the last character that is not a mark.
    auto last = std::find_if_not(label.rbegin(), label.rend(), is_nonspacing_mark);
    if (last == label.rend()) return false;
    if (std::any_of(label.begin(), label.end(), is_rtl)) {
      if (!is_rtl(label.front()) || is_arabic_number(label.front())) return false;
      if (!is_rtl(*last) && !is_european_number(*last)) return false;
      if (std::any_of(label.begin(), label.end(), is_arabic_number) &&
          std::any_of(label.begin(), label.end(), is_european_number)) {
        return false;
      }
    } else if (!is_surely_ltr(label.front()) || !(is_surely_ltr(*last) || is_european_number(*last))) {
      return false;
    }
  }
  return true;
}

// Label separators before mapping: U+002E and the three full stops UTS #46 maps to it.
std::size_t next_separator(std::string_view s, std::size_t from, std::size_t& length) {
  for (std::size_t i = from; i < s.size(); ++i) {
    if (s[i] == '.') {
      length = 1;
      return i;
    }
    const std::string_view rest = s.substr(i, 3);
    if (rest == "\xE3\x80\x82" || rest == "\xEF\xBC\x8E" || rest == "\xEF\xBD\xA1") {
      length = 3;
      return i;
    }
  }
  length = 0;
  return std::string_view::npos;
}

// Domain to ASCII (beStrict false: CheckHyphens, UseSTD3ASCIIRules and VerifyDnsLength off; CheckBidi,
// CheckJoiners on; non-transitional). Label by label, so that libidn2's hyphen and length rules, which
// cannot be switched off, never see the ASCII labels: those only need lower-casing.
std::optional<std::string> domain_to_ascii(std::string_view input) {
  // Since Unicode 15.1 UTS #46 maps U+1E9E (capital sharp s) to U+00DF, no longer to "ss" as libidn2's
  // older table does.
  std::string mapped;
  std::string_view domain = input;
  if (input.find("\xE1\xBA\x9E") != std::string_view::npos) {
    mapped.assign(input);
    for (std::size_t at; (at = mapped.find("\xE1\xBA\x9E")) != std::string::npos;) mapped.replace(at, 3, "\xC3\x9F");
    domain = mapped;
  }
  std::string result;
  bool international = false, unchecked_label = false;
  for (std::size_t start = 0;;) {
    std::size_t sep_len = 0;
    const std::size_t sep = next_separator(domain, start, sep_len);
    const std::string_view label = domain.substr(start, sep == std::string_view::npos ? sep : sep - start);
    if (is_ascii(label) && !starts_with_xn(label)) {
      result += ascii_lower(label);
    } else {
      international = true;
      LabelRules rules = LabelRules::Full;
      auto ascii = label_to_ascii(label, rules);
      if (!ascii) return std::nullopt;
      unchecked_label = unchecked_label || rules == LabelRules::WithoutIdna2008;
      result += *ascii;
    }
    if (sep == std::string_view::npos) break;
    result += '.';
    start = sep + sep_len;
  }
  if (international && !passes_bidi(result, unchecked_label)) return std::nullopt;
  if (result.empty()) return std::nullopt;
  if (std::any_of(result.begin(), result.end(), [](char c) { return is_forbidden_domain(static_cast<unsigned char>(c)); })) {
    return std::nullopt;
  }
  return result;
}

std::optional<std::string> parse_opaque_host(std::string_view input) {
  for (char c : input) {
    if (is_forbidden_host(static_cast<unsigned char>(c))) return std::nullopt;
  }
  std::string out;
  append_encoded(out, input, EncodeSet::C0Control);
  return out;
}

// The host parser; the serialised host or nothing.
std::optional<std::string> parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (is_opaque) return parse_opaque_host(input);
  const std::string domain = repair_utf8(percent_decode(input));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// ---------------------------------------------------------------------------------------------------
// The state machine

bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool is_single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

void copy_authority(Url& url, const Url& from) {
  url.username = from.username;
  url.password = from.password;
  url.host = from.host;
  url.port = from.port;
}

void shorten_path(Url& url) {
  if (url.scheme == "file" && url.path.size() == 1 && is_normalized_windows_drive_letter(url.path[0])) return;
  if (!url.path.empty()) url.path.pop_back();
}

enum class State {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  PathOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

std::optional<Url> run_parser(std::string_view raw, const Url* base) {
  // Strip leading and trailing C0 controls and spaces, remove tabs and newlines.
  std::size_t begin = 0, end = raw.size();
  while (begin < end && static_cast<unsigned char>(raw[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(raw[end - 1]) <= 0x20) --end;
  std::string input;
  input.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    const char c = raw[i];
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }
  if (!is_valid_utf8(input)) input = repair_utf8(input);

  Url url;
  State state = State::SchemeStart;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  const std::ptrdiff_t size = static_cast<std::ptrdiff_t>(input.size());
  const auto remaining_starts_with = [&](std::ptrdiff_t p, char ch) { return p + 1 < size && input[p + 1] == ch; };
  const auto rest = [&](std::ptrdiff_t p) { return std::string_view(input).substr(static_cast<std::size_t>(p)); };
  const auto start_query = [&] {
    url.query = "";
    state = State::Query;
  };
  const auto start_fragment = [&] {
    url.fragment = "";
    state = State::Fragment;
  };

  for (std::ptrdiff_t p = 0;; ++p) {
    const int c = p < size ? static_cast<unsigned char>(input[p]) : -1;  // -1: EOF
    const bool special = url.is_special();
    switch (state) {
      case State::SchemeStart:
        if (is_ascii_alpha(c)) {
          buffer += to_lower(static_cast<char>(c));
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          --p;
        }
        break;

      case State::Scheme:
        if (is_ascii_alnum(c) || c == '+' || c == '-' || c == '.') {
          buffer += to_lower(static_cast<char>(c));
        } else if (c == ':') {
          url.scheme = std::move(buffer);
          buffer.clear();
          if (url.scheme == "file") {
            state = State::File;
          } else if (url.is_special() && base && base->scheme == url.scheme) {
            state = State::SpecialRelativeOrAuthority;
          } else if (url.is_special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (remaining_starts_with(p, '/')) {
            state = State::PathOrAuthority;
            ++p;
          } else {
            url.opaque_path = true;
            state = State::OpaquePath;
          }
        } else {
          buffer.clear();
          state = State::NoScheme;
          p = -1;
        }
        break;

      case State::NoScheme:
        if (!base || (base->opaque_path && c != '#')) return std::nullopt;
        if (base->opaque_path && c == '#') {
          url.scheme = base->scheme;
          url.opaque_path = true;
          url.opaque = base->opaque;
          url.query = base->query;
          start_fragment();
        } else if (base->scheme != "file") {
          state = State::Relative;
          --p;
        } else {
          state = State::File;
          --p;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        if (c == '/' && remaining_starts_with(p, '/')) {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::Relative;
          --p;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::Relative:
        url.scheme = base->scheme;
        if (c == '/' || (url.is_special() && c == '\\')) {
          state = State::RelativeSlash;
        } else {
          copy_authority(url, *base);
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            start_query();
          } else if (c == '#') {
            start_fragment();
          } else if (c != -1) {
            url.query.reset();
            shorten_path(url);
            state = State::Path;
            --p;
          }
        }
        break;

      case State::RelativeSlash:
        if (special && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          copy_authority(url, *base);
          state = State::Path;
          --p;
        }
        break;

      case State::SpecialAuthoritySlashes:
        if (c == '/' && remaining_starts_with(p, '/')) {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::SpecialAuthorityIgnoreSlashes;
          --p;
        }
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;

      case State::Authority:
        if (c == '@') {
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char ch : buffer) {
            if (ch == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password : url.username, static_cast<unsigned char>(ch),
                           EncodeSet::Userinfo);
          }
          buffer.clear();
        } else if (c == -1 || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return std::nullopt;
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::Host:
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return std::nullopt;
          auto host = parse_host(buffer, !special);
          if (!host) return std::nullopt;
          url.host = std::move(*host);
          buffer.clear();
          state = State::Port;
        } else if (c == -1 || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          --p;
          if (special && buffer.empty()) return std::nullopt;
          auto host = parse_host(buffer, !special);
          if (!host) return std::nullopt;
          url.host = std::move(*host);
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;

      case State::Port:
        if (is_ascii_digit(c)) {
          buffer += static_cast<char>(c);
        } else if (c == -1 || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              if (port > 65535) return std::nullopt;
            }
            const auto def = default_port(url.scheme);
            if (def && *def == port) {
              url.port.reset();
            } else {
              url.port = static_cast<std::uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          return std::nullopt;
        }
        break;

      case State::File:
        url.scheme = "file";
        url.host = "";
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base && base->scheme == "file") {
          url.host = base->host;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            start_query();
          } else if (c == '#') {
            start_fragment();
          } else if (c != -1) {
            url.query.reset();
            if (!starts_with_windows_drive_letter(rest(p))) {
              shorten_path(url);
            } else {
              url.path.clear();
            }
            state = State::Path;
            --p;
          }
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (base && base->scheme == "file") {
            url.host = base->host;
            if (!starts_with_windows_drive_letter(rest(p)) && !base->path.empty() &&
                is_normalized_windows_drive_letter(base->path[0])) {
              url.path.push_back(base->path[0]);
            }
          }
          state = State::Path;
          --p;
        }
        break;

      case State::FileHost:
        if (c == -1 || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(buffer)) {
            // The buffer is kept: the path state takes it as the first segment.
            state = State::Path;
          } else if (buffer.empty()) {
            url.host = "";
            state = State::PathStart;
          } else {
            auto host = parse_host(buffer, !special);
            if (!host) return std::nullopt;
            if (*host == "localhost") host->clear();
            url.host = std::move(*host);
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::PathStart:
        if (special) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          start_query();
        } else if (c == '#') {
          start_fragment();
        } else if (c != -1) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;

      case State::Path:
        if (c == -1 || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (special && c == '\\');
          if (is_double_dot(buffer)) {
            shorten_path(url);
            if (!slash) url.path.emplace_back();
          } else if (is_single_dot(buffer) && !slash) {
            url.path.emplace_back();
          } else if (!is_single_dot(buffer)) {
            if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
            url.path.push_back(std::move(buffer));
          }
          buffer.clear();
          if (c == '?') {
            start_query();
          } else if (c == '#') {
            start_fragment();
          }
        } else {
          append_encoded(buffer, static_cast<unsigned char>(c), EncodeSet::Path);
        }
        break;

      case State::OpaquePath:
        if (c == '?') {
          start_query();
        } else if (c == '#') {
          start_fragment();
        } else if (c == ' ') {
          const bool before_end = p + 1 < size && (input[p + 1] == '?' || input[p + 1] == '#');
          url.opaque += before_end ? "%20" : " ";
        } else if (c != -1) {
          append_encoded(url.opaque, static_cast<unsigned char>(c), EncodeSet::C0Control);
        }
        break;

      case State::Query:
        if (c == '#' || c == -1) {
          append_encoded(*url.query, buffer, special ? EncodeSet::SpecialQuery : EncodeSet::Query);
          buffer.clear();
          if (c == '#') start_fragment();
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::Fragment:
        if (c != -1) append_encoded(*url.fragment, static_cast<unsigned char>(c), EncodeSet::Fragment);
        break;
    }
    if (p >= size) break;
  }
  return url;
}

}  // namespace

bool Url::is_special() const { return is_special_scheme(scheme); }

std::string Url::href() const {
  std::string out = protocol();
  if (host) {
    out += "//";
    if (has_credentials()) {
      out += username;
      if (!password.empty()) {
        out += ':';
        out += password;
      }
      out += '@';
    }
    out += host_port();
  } else if (!opaque_path && path.size() > 1 && path[0].empty()) {
    out += "/.";
  }
  out += pathname();
  if (query) {
    out += '?';
    out += *query;
  }
  if (fragment) {
    out += '#';
    out += *fragment;
  }
  return out;
}

std::string Url::origin() const {
  if (scheme == "blob") {
    auto inner = parse_url(pathname());
    return inner && (inner->scheme == "http" || inner->scheme == "https") ? inner->origin() : "null";
  }
  if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp") {
    return protocol() + "//" + host_port();
  }
  return "null";
}

std::string Url::protocol() const { return scheme + ':'; }

std::string Url::host_port() const {
  std::string out = hostname();
  if (port) {
    out += ':';
    out += std::to_string(*port);
  }
  return out;
}

std::string Url::hostname() const { return host.value_or(""); }

std::string Url::port_text() const { return port ? std::to_string(*port) : std::string(); }

std::string Url::pathname() const {
  if (opaque_path) return opaque;
  std::string out;
  for (const auto& segment : path) {
    out += '/';
    out += segment;
  }
  return out;
}

std::string Url::search() const { return query && !query->empty() ? '?' + *query : std::string(); }

std::string Url::hash() const { return fragment && !fragment->empty() ? '#' + *fragment : std::string(); }

std::optional<Url> parse_url(std::string_view input, const Url* base) { return run_parser(input, base); }

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

}  // namespace tessera::net
