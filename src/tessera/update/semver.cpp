/*
 * Parses semantic versions, turns them into their Debian form and orders them as dpkg would.
 * parse_semver peels the text from the right: build metadata after the first "+", then pre-release
 * identifiers after the first "-", then exactly three numeric core parts. compare_release_versions
 * passes both versions through debian_version and then compare_debian_versions, which walks the
 * two strings in alternating runs of non-digits and digits. The helpers in the anonymous namespace
 * hold the character classes, the number parsing and the per-character weights these steps share.
 */
#include "tessera/update/semver.h"

#include <algorithm>
#include <charconv>

#include "tessera/util/ascii.h"

namespace tessera::update {

namespace {

bool is_identifier_char(char c) {
  return util::is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) { return std::all_of(s.begin(), s.end(), util::is_ascii_digit); }

// Accepts "0" but not "01" or an empty part. std::from_chars reports an error past the uint64
// range, so "18446744073709551616" gives none instead of wrapping.
std::optional<std::uint64_t> numeric(std::string_view s) {
  if (s.empty() || !all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// The leading-zero rule only rejects all-digit identifiers. With the flag set, "01" fails while
// "01a" passes. Build metadata passes false, so "001" is accepted there.
bool valid_identifiers(const std::vector<std::string_view>& ids, bool numbers_without_leading_zero) {
  for (std::string_view id : ids) {
    if (id.empty() || !std::all_of(id.begin(), id.end(), is_identifier_char)) return false;
    if (numbers_without_leading_zero && id.size() > 1 && id[0] == '0' && all_digits(id)) return false;
  }
  return true;
}

// dpkg's weight of one character of a non-digit run: "~" sorts below the end of the run, letters below
// everything else.
int weight(std::string_view s, std::size_t i) {
  // The end of the string weighs 0, the same as a digit, so the end and the start of a digit run
  // tie. Letters weigh their ASCII code and other characters their code plus 256, so "a" (97)
  // sorts below "." (302).
  if (i >= s.size()) return 0;
  const char c = s[i];
  if (util::is_ascii_digit(c)) return 0;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return c;
  if (c == '~') return -1;
  return static_cast<unsigned char>(c) + 256;
}

bool digit_at(std::string_view s, std::size_t i) { return i < s.size() && util::is_ascii_digit(s[i]); }

int sign(int v) { return (v > 0) - (v < 0); }

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  // "+" is cut first because build metadata may itself contain "-". In "1.0.0+build-7", searching
  // for "-" first would take "7" as a pre-release.
  const std::size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    const std::string_view build = text.substr(plus + 1);
    if (!valid_identifiers(util::split_dots(build), false)) return std::nullopt;
    v.build = std::string(build);
    text = text.substr(0, plus);
  }
  const std::size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    const auto ids = util::split_dots(text.substr(dash + 1));
    if (!valid_identifiers(ids, true)) return std::nullopt;
    for (std::string_view id : ids) v.pre_release.emplace_back(id);
    text = text.substr(0, dash);
  }
  const auto core = util::split_dots(text);
  if (core.size() != 3) return std::nullopt;
  const auto major = numeric(core[0]);
  const auto minor = numeric(core[1]);
  const auto patch = numeric(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::string debian_version(std::string_view semver) {
  // With no "+", find gives npos and substr keeps the whole text. For example, "0.2.0-rc.1+abc"
  // becomes "0.2.0~rc.1".
  std::string out(semver.substr(0, semver.find('+')));
  for (char& c : out) {
    if (c == '-') c = '~';
  }
  return out;
}

int compare_debian_versions(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() || j < b.size()) {
    // A run of non-digits, character by character.
    while ((i < a.size() && !digit_at(a, i)) || (j < b.size() && !digit_at(b, j))) {
      const int wa = weight(a, i);
      const int wb = weight(b, j);
      if (wa != wb) return sign(wa - wb);
      ++i;
      ++j;
    }
    // A run of digits, by value: leading zeros count for nothing, then the longer run is the larger.
    while (i < a.size() && a[i] == '0') ++i;
    while (j < b.size() && b[j] == '0') ++j;
    int first_difference = 0;
    // Only the first differing digit is remembered, because a longer run wins whatever its digits.
    // For "10" against "9", '1' minus '9' is negative, but "0" is left over in a, so the result is
    // 1.
    while (digit_at(a, i) && digit_at(b, j)) {
      if (first_difference == 0) first_difference = a[i] - b[j];
      ++i;
      ++j;
    }
    if (digit_at(a, i)) return 1;
    if (digit_at(b, j)) return -1;
    if (first_difference != 0) return sign(first_difference);
  }
  return 0;
}

int compare_release_versions(std::string_view a, std::string_view b) {
  return compare_debian_versions(debian_version(a), debian_version(b));
}

}  // namespace tessera::update
