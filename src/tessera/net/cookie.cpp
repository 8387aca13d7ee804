/*
 * Parses Set-Cookie header values and cookie dates, then turns a parsed cookie into one to store
 * for a given request address. parse_set_cookie checks the name-value pair and hands each
 * ";"-separated piece to read_attribute, which fills the Cookie's fields; Expires goes through
 * parse_cookie_date. receive_cookie then settles the domain, default path, expiry (through
 * cookie_expiry) and the name-prefix rules. Times are seconds since 1970-01-01 UTC, held at or
 * below kLatestTime.
 */
#include "tessera/net/cookie.h"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "tessera/util/ascii.h"

namespace tessera::net {
namespace {

// Longest name and value together, and longest attribute value, that browsers take (RFC 6265bis).
constexpr std::size_t kMaxNameValue = 4096;
// An attribute whose value is longer than this is ignored as a whole in read_attribute.
constexpr std::size_t kMaxAttributeValue = 1024;
// The last second a calendar date can name (9999-12-31 23:59:59 UTC): expiry times are kept below it.
constexpr std::int64_t kLatestTime = 253402300799;

// Tab is not counted, so it may appear in a header; any other control byte rejects the whole
// header.
bool is_control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // ORing 0x20 maps 'A'–'Z' onto 'a'–'z' and moves no other byte into that range.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// cookie-octet: visible ASCII except DQUOTE, comma, semicolon and backslash.
bool is_cookie_octet(unsigned char c) {
  return c == 0x21 || (c >= 0x23 && c <= 0x2B) || (c >= 0x2D && c <= 0x3A) || (c >= 0x3C && c <= 0x5B) ||
         (c >= 0x5D && c <= 0x7E);
}

bool is_valid_value(std::string_view v) {
  // Surrounding double quotes are stripped before the octet check. A lone '"' fails, and so does a
  // value that opens a quote without closing it.
  if (!v.empty() && v.front() == '"') {
    if (v.size() < 2 || v.back() != '"') return false;
    v = v.substr(1, v.size() - 2);
  }
  return std::all_of(v.begin(), v.end(), [](char c) { return is_cookie_octet(static_cast<unsigned char>(c)); });
}

// Max-Age: an optional "-" and digits; out-of-range values are held at the limits.
std::optional<std::int64_t> parse_max_age(std::string_view v) {
  bool negative = false;
  if (!v.empty() && v.front() == '-') {
    negative = true;
    v.remove_prefix(1);
  }
  if (v.empty() || !std::all_of(v.begin(), v.end(), util::is_ascii_digit)) return std::nullopt;
  std::int64_t n = 0;
  for (char c : v) {
    // Stops before n*10+digit would pass kLatestTime, so a huge value saturates there; "-" plus a
    // huge value gives -kLatestTime.
    if (n > (kLatestTime - (c - '0')) / 10) {
      n = kLatestTime;
      break;
    }
    n = n * 10 + (c - '0');
  }
  return negative ? -n : n;
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Counts years from March so that a leap day falls at the year's end. Example: 1970-01-01 gives
  // 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

bool is_date_delimiter(unsigned char c) {
  return c == 0x09 || (c >= 0x20 && c <= 0x2F) || (c >= 0x3B && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
         (c >= 0x7B && c <= 0x7E);
}

// Leading digits of a token: between `min` and `max` of them, followed by nothing or by a non-digit.
std::optional<int> leading_number(std::string_view token, std::size_t min, std::size_t max) {
  std::size_t n = 0;
  while (n < token.size() && util::is_ascii_digit(token[n])) ++n;
  // Example: "2024abc" with 2 to 4 digits gives 2024; "12345" has 5 digits and gives nothing.
  if (n < min || n > max) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < n; ++i) value = value * 10 + (token[i] - '0');
  return value;
}

// hms-time: 1*2DIGIT ":" 1*2DIGIT ":" 1*2DIGIT, then nothing or a non-digit and anything.
bool read_time(std::string_view token, int& h, int& m, int& s) {
  int* fields[3] = {&h, &m, &s};
  std::size_t i = 0;
  for (int f = 0; f < 3; ++f) {
    std::size_t start = i;
    // At most two digits per field, so "1:02:3" reads, but in "12:345:00" the minute stops at 34
    // and the '5' is not ':'.
    while (i < token.size() && util::is_ascii_digit(token[i]) && i - start < 2) {
      *fields[f] = *fields[f] * 10 + (token[i] - '0');
      ++i;
    }
    if (i == start) return false;
    if (f < 2) {
      if (i >= token.size() || token[i] != ':') return false;
      ++i;
    }
  }
  // "10:00:00Z" passes; "10:00:000" fails on the third digit.
  return i == token.size() || !util::is_ascii_digit(token[i]);
}

// The name prefixes that bind a cookie to rules (RFC 6265bis, section 4.1.3), letter case ignored.
enum class Prefix { None, Secure, Host };

Prefix prefix_of(std::string_view name) {
  const auto starts = [&](std::string_view prefix) {
    return name.size() >= prefix.size() && util::ascii_iequals(name.substr(0, prefix.size()), prefix);
  };
  if (starts("__Secure-")) return Prefix::Secure;
  if (starts("__Host-")) return Prefix::Host;
  return Prefix::None;
}

// One attribute of a Set-Cookie value; a value that makes no sense leaves the cookie as it was.
void read_attribute(Cookie& cookie, std::string_view av) {
  const std::size_t eq = av.find('=');
  const std::string_view name = util::trim_http_space(av.substr(0, eq));
  std::optional<std::string_view> value;
  if (eq != std::string_view::npos) value = util::trim_http_space(av.substr(eq + 1));
  // A nameless piece, such as the empty one after a trailing ';', is skipped.
  if (name.empty() || (value && value->size() > kMaxAttributeValue)) return;
  const std::string_view v = value.value_or(std::string_view{});
  if (util::ascii_iequals(name, "Expires")) {
    // Dates before 1970 are stored as 0. A later duplicate of a known attribute overwrites the
    // earlier one.
    if (auto when = parse_cookie_date(v)) cookie.expires = std::clamp<std::int64_t>(*when, 0, kLatestTime);
  } else if (util::ascii_iequals(name, "Max-Age")) {
    if (auto seconds = parse_max_age(v)) cookie.max_age = *seconds;
  } else if (util::ascii_iequals(name, "Domain")) {
    if (!v.empty()) cookie.domain = std::string(v);
  } else if (util::ascii_iequals(name, "Path")) {
    // A Path that does not start with '/' is ignored, so receive_cookie falls back to the default
    // path.
    if (!v.empty() && v.front() == '/') cookie.path = std::string(v);
  } else if (util::ascii_iequals(name, "Secure")) {
    cookie.secure = true;
  } else if (util::ascii_iequals(name, "HttpOnly")) {
    cookie.http_only = true;
  } else if (util::ascii_iequals(name, "SameSite")) {
    // An unknown SameSite value leaves the earlier setting.
    if (util::ascii_iequals(v, "Strict")) {
      cookie.same_site = SameSite::Strict;
    } else if (util::ascii_iequals(v, "Lax")) {
      cookie.same_site = SameSite::Lax;
    } else if (util::ascii_iequals(v, "None")) {
      cookie.same_site = SameSite::None;
    }
  } else {
    // Unknown attributes are kept, with no value when there was no '='.
    cookie.other_attributes.push_back(
        {std::string(name), value ? std::optional<std::string>(std::string(*value)) : std::nullopt});
  }
}

}  // namespace

std::optional<std::int64_t> parse_cookie_date(std::string_view text) {
  static constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                               "jul", "aug", "sep", "oct", "nov", "dec"};
  bool found_time = false, found_day = false, found_month = false, found_year = false;
  int hour = 0, minute = 0, second = 0, day = 0, month = 0, year = 0;

  std::size_t i = 0;
  // Each token is tried as time, day, month, then year, and each slot is filled once. Example:
  // "Wed, 09 Jun 2021 10:18:14 GMT" gives day 9, month 6, year 2021 and 10:18:14; "Wed" and "GMT"
  // match nothing.
  while (i < text.size()) {
    while (i < text.size() && is_date_delimiter(static_cast<unsigned char>(text[i]))) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_date_delimiter(static_cast<unsigned char>(text[i]))) ++i;
    const std::string_view token = text.substr(start, i - start);
    if (token.empty()) continue;
    // Zeroed for every token, because read_time adds digits into them.
    int h = 0, m = 0, s = 0;
    if (!found_time && read_time(token, h, m, s)) {
      found_time = true, hour = h, minute = m, second = s;
      continue;
    }
    if (!found_day) {
      if (auto d = leading_number(token, 1, 2)) {
        found_day = true, day = *d;
        continue;
      }
    }
    // Only the first three letters count, so "June" and "JUNE" both give 6.
    if (!found_month && token.size() >= 3) {
      const auto it = std::find_if(kMonths.begin(), kMonths.end(), [&](std::string_view name) {
        return util::ascii_iequals(token.substr(0, 3), name);
      });
      if (it != kMonths.end()) {
        found_month = true, month = static_cast<int>(it - kMonths.begin()) + 1;
        continue;
      }
    }
    if (!found_year) {
      if (auto y = leading_number(token, 2, 4)) {
        found_year = true, year = *y;
        continue;
      }
    }
  }
  if (!found_time || !found_day || !found_month || !found_year) return std::nullopt;
  // Two-digit years: 70–99 become 19xx and 0–69 become 20xx. Three-digit years stay as read and
  // fail the 1601 check.
  if (year >= 70 && year <= 99) year += 1900;
  if (year >= 0 && year <= 69) year += 2000;
  static constexpr int kDaysIn[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Leap days are checked against the final year, so 29 Feb 2021 is refused.
  const int days_in_month = kDaysIn[month - 1] + (month == 2 && is_leap(year) ? 1 : 0);
  if (day < 1 || day > days_in_month || year < 1601 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  return days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 + hour * 3600 +
         minute * 60 + second;
}

util::Result<Cookie> parse_set_cookie(std::string_view header_value) {
  if (std::any_of(header_value.begin(), header_value.end(),
                  [](char c) { return is_control(static_cast<unsigned char>(c)); })) {
    return util::fail("control character");
  }
  const std::size_t semicolon = header_value.find(';');
  const std::string_view pair = header_value.substr(0, semicolon);
  const std::size_t equals = pair.find('=');
  // A bare "foo" with no '=' is no cookie.
  if (equals == std::string_view::npos) return util::fail("no \"=\" in the name-value pair");

  Cookie cookie;
  const std::string_view name = util::trim_http_space(pair.substr(0, equals));
  const std::string_view value = util::trim_http_space(pair.substr(equals + 1));
  if (name.empty() ||
      !std::all_of(name.begin(), name.end(), [](char c) { return is_token_char(static_cast<unsigned char>(c)); })) {
    return util::fail("invalid cookie name");
  }
  if (!is_valid_value(value)) return util::fail("invalid cookie value");
  // Counts the trimmed name and value, quotes included.
  if (name.size() + value.size() > kMaxNameValue) return util::fail("cookie too large");
  cookie.name = std::string(name);
  cookie.value = std::string(value);

  if (semicolon == std::string_view::npos) return cookie;
  std::string_view rest = header_value.substr(semicolon + 1);
  // Every ';' piece goes to read_attribute, the last one too.
  for (;;) {
    const std::size_t next = rest.find(';');
    read_attribute(cookie, rest.substr(0, next));
    if (next == std::string_view::npos) break;
    rest.remove_prefix(next + 1);
  }
  return cookie;
}

std::optional<std::int64_t> cookie_expiry(const Cookie& cookie, std::int64_t now) {
  if (cookie.max_age) {
    // Max-Age takes precedence over Expires. A value of zero or less gives time 0, which is
    // already past.
    if (*cookie.max_age <= 0) return 0;
    const std::int64_t base = std::clamp<std::int64_t>(now, 0, kLatestTime);
    // Example: now 1000 and Max-Age 60 give 1060; a huge Max-Age is capped at kLatestTime.
    return base + std::min(*cookie.max_age, kLatestTime - base);
  }
  return cookie.expires;
}

std::string default_cookie_path(std::string_view request_path) {
  const std::size_t last = request_path.rfind('/');
  // Examples: "/a/b" gives "/a", "/a/" gives "/a", and "/a", "" or "a" give "/".
  if (request_path.empty() || request_path.front() != '/' || last == 0) return "/";
  return std::string(request_path.substr(0, last));
}

bool keeps_prefix_rules(const StoreCookie& cookie) {
  switch (prefix_of(cookie.name)) {
    case Prefix::Secure:
      return cookie.secure;
    case Prefix::Host:
      return cookie.secure && cookie.host_only && cookie.path == "/";
    case Prefix::None:
      return true;
  }
  // Reached only for a value outside the enum.
  return false;
}

util::Result<StoreCookie> receive_cookie(const Cookie& cookie, const Url& request, std::int64_t now) {
  if (!request.host || request.host->empty()) return util::fail("the address names no host");
  const std::string& host = *request.host;
  StoreCookie out;
  out.name = cookie.name;
  out.value = cookie.value;
  if (cookie.domain) {
    std::string domain = util::ascii_lower(*cookie.domain);
    // ".Shop.Example" becomes "shop.example". The host is compared as given.
    domain.erase(0, domain.find_first_not_of('.'));
    const bool above =
        host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
    if (domain.empty() || (domain != host && !above)) return util::fail("the cookie's domain is not the address's");
    out.domain = std::move(domain);
    out.host_only = false;
  } else {
    // Without Domain, host_only keeps its default.
    out.domain = host;
  }
  out.path = cookie.path.value_or(default_cookie_path(request.pathname()));
  out.expires = cookie_expiry(cookie, now);
  out.secure = cookie.secure;
  out.http_only = cookie.http_only;
  out.same_site = cookie.same_site;
  // A prefixed name also needs an https request, on top of the rules in keeps_prefix_rules.
  if (!keeps_prefix_rules(out) || (prefix_of(out.name) != Prefix::None && request.scheme != "https")) {
    return util::fail("the cookie breaks its prefix's rules");
  }
  return out;
}

}  // namespace tessera::net
