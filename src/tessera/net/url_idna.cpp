// Domain to ASCII for the host parser (url_host.cpp): UTS #46 mapping and normalisation by libidn2, the
// steps libidn2 cannot be told to skip done here, Punycode, and the bidi and joiner rules.
#include "tessera/net/url_host.h"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessera/util/ascii.h"
#include "tessera/util/utf8.h"

namespace tessera::net::detail {
namespace {

bool starts_with_xn(std::string_view label) {
  return label.size() >= 4 && util::ascii_iequals(label.substr(0, 4), "xn--");
}
bool starts_with_xn(std::u32string_view label) { return label.size() >= 4 && label.substr(0, 4) == U"xn--"; }

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}
bool is_ascii(std::u32string_view s) {
  return std::all_of(s.begin(), s.end(), [](char32_t c) { return c < 0x80; });
}

// The code points of valid UTF-8 text, and back.
std::u32string code_points(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    char32_t c = 0;
    i += util::decode_utf8(s, i, c);
    out.push_back(c);
  }
  return out;
}
std::string to_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char32_t c : s) util::append_utf8(out, c);
  return out;
}

// Counts over positions: the Punycode coder below uses it to stay O(n log n) on any label, however long.
class Fenwick {
 public:
  explicit Fenwick(std::size_t size) : tree_(size + 1, 0) {}
  void fill_ones() {
    for (std::size_t i = 1; i < tree_.size(); ++i) tree_[i] = i & (~i + 1);
  }
  void add(std::size_t at, std::ptrdiff_t value) {
    for (std::size_t i = at + 1; i < tree_.size(); i += i & (~i + 1)) tree_[i] += static_cast<std::size_t>(value);
  }
  // The sum over [0, end).
  std::size_t prefix(std::size_t end) const {
    std::size_t sum = 0;
    for (std::size_t i = end; i > 0; i -= i & (~i + 1)) sum += tree_[i];
    return sum;
  }
  // The position of the k-th one (k from 1), when every value is 0 or 1.
  std::size_t find(std::size_t k) const {
    std::size_t at = 0, step = 1;
    while (step * 2 < tree_.size()) step *= 2;
    for (; step > 0; step /= 2) {
      if (at + step < tree_.size() && tree_[at + step] < k) {
        at += step;
        k -= tree_[at];
      }
    }
    return at;
  }

 private:
  std::vector<std::size_t> tree_;
};

// Punycode (RFC 3492), written here because libidn2 2.3 publishes no coder of its own: its encoding runs only
// inside its lookup, with IDNA2008's hyphen rules and 63-byte label limit, and its decoder refuses ASCII
// symbols among the basic code points; UTS #46 as the URL Standard runs it has neither limit. Deltas above
// 2^31 - 1 are an overflow, as in the reference implementation.
namespace punycode {

constexpr std::uint64_t kBase = 36, kTmin = 1, kTmax = 26, kSkew = 38, kDamp = 700, kMax = 0x7FFFFFFF;

std::uint64_t threshold(std::uint64_t k, std::uint64_t bias) {
  return k <= bias ? kTmin : k >= bias + kTmax ? kTmax : k - bias;
}

std::uint64_t adapt(std::uint64_t delta, std::uint64_t points, bool first) {
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / points;
  std::uint64_t k = 0;
  for (; delta > ((kBase - kTmin) * kTmax) / 2; k += kBase) delta /= kBase - kTmin;
  return k + (kBase - kTmin + 1) * delta / (delta + kSkew);
}

void append_number(std::string& out, std::uint64_t q, std::uint64_t bias) {
  const auto digit = [](std::uint64_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); };
  for (std::uint64_t k = kBase;; k += kBase) {
    const std::uint64_t t = threshold(k, bias);
    if (q < t) break;
    out += digit(t + (q - t) % (kBase - t));
    q = (q - t) / (kBase - t);
  }
  out += digit(q);
}

// The encoding without "xn--", or nothing on overflow.
std::optional<std::string> encode(std::u32string_view input) {
  std::string out;
  std::vector<std::size_t> order;  // positions of the non-basic code points, by code point then position
  Fenwick smaller(input.size());   // the positions whose code point is below the one being encoded
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] < 0x80) {
      out += static_cast<char>(input[i]);
      smaller.add(i, 1);
    } else {
      order.push_back(i);
    }
  }
  const std::size_t basic = out.size();
  if (basic > 0) out += '-';
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return input[a] < input[b]; });

  std::uint64_t n = 0x80, delta = 0, bias = 72, handled = basic;
  for (std::size_t next = 0; next < order.size();) {
    const std::uint64_t m = input[order[next]];
    if (delta > kMax || m - n > (kMax - delta) / (handled + 1)) return std::nullopt;
    delta += (m - n) * (handled + 1);
    std::size_t from = 0, end = next;
    for (; end < order.size() && input[order[end]] == m; ++end) {
      const std::size_t at = order[end];
      delta += smaller.prefix(at) - smaller.prefix(from);
      if (delta > kMax) return std::nullopt;
      append_number(out, delta, bias);
      bias = adapt(delta, handled + 1, handled == basic);
      delta = 0;
      ++handled;
      from = at + 1;
    }
    delta += smaller.prefix(input.size()) - smaller.prefix(from);
    if (delta > kMax) return std::nullopt;
    ++delta;
    n = m + 1;
    for (; next < end; ++next) smaller.add(order[next], 1);
  }
  return out;
}

// The code points of an encoding given without "xn--", or nothing when it is not valid.
std::optional<std::u32string> decode(std::string_view input) {
  struct Insertion {
    char32_t code_point;
    std::size_t index;
  };
  std::vector<Insertion> insertions;
  std::size_t basic = input.rfind('-');
  if (basic == std::string_view::npos) basic = 0;
  for (std::size_t j = 0; j < basic; ++j) {
    const auto c = static_cast<unsigned char>(input[j]);
    if (c >= 0x80) return std::nullopt;
    insertions.push_back({c, j});
  }
  std::uint64_t n = 0x80, i = 0, bias = 72;
  for (std::size_t in = basic > 0 ? basic + 1 : 0; in < input.size();) {
    const std::uint64_t old_i = i;
    std::uint64_t w = 1;
    for (std::uint64_t k = kBase;; k += kBase) {
      if (in >= input.size()) return std::nullopt;
      const char c = input[in++];
      const std::uint64_t digit = util::is_ascii_digit(c)   ? static_cast<std::uint64_t>(c - '0' + 26)
                                  : util::is_ascii_alpha(c) ? static_cast<std::uint64_t>(util::ascii_lower(c) - 'a')
                                                            : kBase;
      if (digit >= kBase || digit > (kMax - i) / w) return std::nullopt;
      i += digit * w;
      const std::uint64_t t = threshold(k, bias);
      if (digit < t) break;
      if (w > kMax / (kBase - t)) return std::nullopt;
      w *= kBase - t;
    }
    const std::uint64_t length = insertions.size() + 1;
    bias = adapt(i - old_i, length, old_i == 0);
    if (i / length > kMax - n) return std::nullopt;
    n += i / length;
    i %= length;
    if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return std::nullopt;
    insertions.push_back({static_cast<char32_t>(n), static_cast<std::size_t>(i)});
    ++i;
  }
  // Each insertion went in at its index among those before it; walking back from the last, each one takes
  // the index-th of the places the later ones left free.
  std::u32string out(insertions.size(), U'\0');
  Fenwick free(insertions.size());
  free.fill_ones();
  for (std::size_t k = insertions.size(); k-- > 0;) {
    const std::size_t at = free.find(insertions[k].index + 1);
    out[at] = insertions[k].code_point;
    free.add(at, -1);
  }
  return out;
}

}  // namespace punycode

// libidn2's lookup of a NUL-free string: IDN2_OK and the result in `out`, or libidn2's error code.
int idn2_lookup(const std::string& input, int flags, std::string& out) {
  std::uint8_t* result = nullptr;
  const int rc = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(input.c_str()), &result, flags);
  std::unique_ptr<std::uint8_t, decltype(&idn2_free)> owner(result, &idn2_free);
  if (rc == IDN2_OK) out = util::ascii_lower(reinterpret_cast<const char*>(result));
  return rc;
}

// The Unicode form of a domain in ASCII form (its A-labels decoded).
std::optional<std::u32string> ascii_to_unicode(std::string_view ascii) {
  std::u32string out;
  bool first = true;
  for (std::string_view label : util::split_dots(ascii)) {
    if (!first) out += U'.';
    first = false;
    if (starts_with_xn(label)) {
      auto decoded = punycode::decode(label.substr(4));
      if (!decoded) return std::nullopt;
      out += *decoded;
    } else {
      out.append(label.begin(), label.end());
    }
  }
  return out;
}

// Code points before which NFC never joins or reorders anything: starters that are never the second part
// of a canonical composition, mapped by UTS #46 to text that begins with such a starter. A conservative
// list: ASCII, full-width ASCII, and the letters and symbols of a few scripts (Hangul: the leading
// consonants, which compose only with what follows).
bool is_inert_starter(char32_t c) {
  return c < 0x80 || (c >= 0x00C0 && c <= 0x024F && c != 0xD7 && c != 0xF7) || (c >= 0x0391 && c <= 0x03A9) ||
         (c >= 0x03B1 && c <= 0x03C9) || (c >= 0x0410 && c <= 0x044F) || (c >= 0x05D0 && c <= 0x05EA) ||
         (c >= 0x0620 && c <= 0x064A) || (c >= 0x0904 && c <= 0x0939) || (c >= 0x1100 && c <= 0x115E) ||
         (c >= 0x2600 && c <= 0x27BF) || (c >= 0x3041 && c <= 0x3096) || (c >= 0x30A1 && c <= 0x30FA) ||
         (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7A3) ||
         (c >= 0xFF01 && c <= 0xFF5E) || (c >= 0x1F300 && c <= 0x1FAFF);
}

// The deviations: transitional processing maps them, non-transitional keeps them. Each is a starter that
// NFC never composes.
constexpr char32_t kZwnj = 0x200C, kZwj = 0x200D;
constexpr std::array<char32_t, 4> kDeviations = {0x00DF, 0x03C2, kZwnj, kZwj};
// Letters that no UTS #46 mapping produces and NFC leaves alone, standing in for the deviations during
// libidn2's transitional mapping.
constexpr std::array<char32_t, 8> kStandIns = {0x0138, 0x01AA, 0x01BA, 0x01BE, 0x0221, 0x0234, 0x0235, 0x0236};

// UTS #46 mapping (non-transitional, UseSTD3ASCIIRules off) and NFC of a run of a label, by libidn2's
// transitional lookup, which leaves out IDNA2008's tests: "000" before and "0" after keep its hyphen rules
// off the run's own text, and stand-ins keep the deviations. libidn2's error code on failure.
int map_run(std::u32string_view run, std::u32string& out) {
  if (is_ascii(run)) {
    for (const char32_t c : run) out += static_cast<char32_t>(util::ascii_lower(static_cast<char>(c)));
    return IDN2_OK;
  }
  std::array<char32_t, kDeviations.size()> stand_in{};
  auto next = kStandIns.begin();
  for (char32_t& s : stand_in) {
    while (next != kStandIns.end() && run.find(*next) != std::u32string_view::npos) ++next;
    if (next == kStandIns.end()) return IDN2_ENCODING_ERROR;
    s = *next++;
  }
  const auto swap = [](char32_t c, const auto& from, const auto& to) {
    const auto at = std::find(from.begin(), from.end(), c);
    return at == from.end() ? c : to[static_cast<std::size_t>(at - from.begin())];
  };
  std::u32string text = U"000";
  for (const char32_t c : run) text += swap(c, kDeviations, stand_in);
  text += U'0';
  std::string ascii;
  if (const int rc = idn2_lookup(to_utf8(text), IDN2_TRANSITIONAL | IDN2_NO_ALABEL_ROUNDTRIP, ascii); rc != IDN2_OK) {
    return rc;
  }
  auto mapped = ascii_to_unicode(ascii);
  if (!mapped || mapped->size() < 4 || mapped->substr(0, 3) != U"000" || mapped->back() != U'0') {
    return IDN2_ENCODING_ERROR;
  }
  for (char32_t& c : *mapped) c = swap(c, stand_in, kDeviations);
  out.append(*mapped, 3, mapped->size() - 4);
  return IDN2_OK;
}

// Maps a run; one that libidn2 finds too long is split at the inert starter nearest its middle and mapped
// in two halves.
bool map_split_run(std::u32string_view run, std::u32string& out) {
  const int rc = map_run(run, out);
  if (rc == IDN2_OK) return true;
  if (rc != IDN2_TOO_BIG_DOMAIN && rc != IDN2_TOO_BIG_LABEL && rc != IDN2_PUNYCODE_BIG_OUTPUT) return false;
  const std::size_t middle = run.size() / 2;
  const auto distance = [&](std::size_t at) { return at > middle ? at - middle : middle - at; };
  std::size_t split = 0;
  for (std::size_t i = 1; i < run.size(); ++i) {
    if (is_inert_starter(run[i]) && (split == 0 || distance(i) < distance(split))) split = i;
  }
  return split != 0 && map_split_run(run.substr(0, split), out) && map_split_run(run.substr(split), out);
}

// UTS #46 mapping and NFC of a whole label, in runs of about 32 code points cut before inert starters, so
// that every call to libidn2 stays small whatever the length of the label.
std::optional<std::u32string> map_label(std::u32string_view label) {
  constexpr std::size_t kRun = 32;
  std::u32string out;
  std::size_t start = 0;
  for (std::size_t i = 1; i <= label.size(); ++i) {
    if (i == label.size() || (i - start >= kRun && is_inert_starter(label[i]))) {
      if (!map_split_run(label.substr(start, i - start), out)) return std::nullopt;
      start = i;
    }
  }
  return out;
}

bool starts_with_combining_mark(std::u32string_view label) {
  if (label.empty() || is_inert_starter(label.front())) return false;
  std::string ignored;
  return idn2_lookup(to_utf8(label.substr(0, 1)), IDN2_TRANSITIONAL, ignored) == IDN2_LEADING_COMBINING;
}

// Bidi classes, as far as the label rules of RFC 5893 need them here: exact for the blocks of the
// right-to-left scripts (as far as libidn2 knows their code points) and ASCII, approximations by block
// elsewhere, and libidn2 asked about the code points these do not know.
struct Range {
  char32_t first, last;
};
bool in_ranges(char32_t c, std::initializer_list<Range> ranges) {
  return std::any_of(ranges.begin(), ranges.end(), [c](const Range& r) { return c >= r.first && c <= r.last; });
}

// NSM: the non-spacing marks of the right-to-left scripts, of Latin and of Devanagari, and the combining
// marks for symbols.
bool is_nonspacing_mark(char32_t c) {
  return in_ranges(c,
                   {{0x0300, 0x036F},   {0x0591, 0x05BD},   {0x05BF, 0x05BF},   {0x05C1, 0x05C2},   {0x05C4, 0x05C5},
                    {0x05C7, 0x05C7},   {0x0610, 0x061A},   {0x064B, 0x065F},   {0x0670, 0x0670},   {0x06D6, 0x06DC},
                    {0x06DF, 0x06E4},   {0x06E7, 0x06E8},   {0x06EA, 0x06ED},   {0x0711, 0x0711},   {0x0730, 0x074A},
                    {0x07A6, 0x07B0},   {0x07EB, 0x07F3},   {0x07FD, 0x07FD},   {0x0816, 0x0819},   {0x081B, 0x0823},
                    {0x0825, 0x0827},   {0x0829, 0x082D},   {0x0859, 0x085B},   {0x0897, 0x089F},   {0x08CA, 0x08E1},
                    {0x08E3, 0x0902},   {0x093A, 0x093A},   {0x093C, 0x093C},   {0x0941, 0x0948},   {0x094D, 0x094D},
                    {0x0951, 0x0957},   {0x0962, 0x0963},   {0xFB1E, 0xFB1E},   {0x10A01, 0x10A03}, {0x10A05, 0x10A06},
                    {0x10A0C, 0x10A0F}, {0x10A38, 0x10A3A}, {0x10A3F, 0x10A3F}, {0x10AE5, 0x10AE6}, {0x10D24, 0x10D27},
                    {0x10EAB, 0x10EAC}, {0x10F46, 0x10F50}, {0x10F82, 0x10F85}, {0x1E8D0, 0x1E8D6}, {0x1E944, 0x1E94A},
                    {0x20D0, 0x20F0}});
}
// AN: Arabic-Indic digits and the other Arabic number signs, which a label must not mix with European digits.
bool is_arabic_number(char32_t c) {
  return in_ranges(c, {{0x0600, 0x0605},
                       {0x0660, 0x0669},
                       {0x066B, 0x066C},
                       {0x06DD, 0x06DD},
                       {0x0890, 0x0891},
                       {0x08E2, 0x08E2},
                       {0x10D30, 0x10D39},
                       {0x10E60, 0x10E7E}});
}
bool is_european_number(char32_t c) { return (c >= '0' && c <= '9') || (c >= 0x06F0 && c <= 0x06F9); }
// The other neutrals (ET, CS, ON) among the right-to-left scripts.
bool is_rtl_block_neutral(char32_t c) {
  return in_ranges(c, {{0x0606, 0x0607},
                       {0x0609, 0x060A},
                       {0x060C, 0x060C},
                       {0x060E, 0x060F},
                       {0x066A, 0x066A},
                       {0x06DE, 0x06DE},
                       {0x06E9, 0x06E9},
                       {0x07F6, 0x07F9},
                       {0xFD3E, 0xFD4F},
                       {0xFDCF, 0xFDCF},
                       {0xFDFD, 0xFDFF},
                       {0x1091F, 0x1091F},
                       {0x10B39, 0x10B3F},
                       {0x1EEF0, 0x1EEF1}});
}
// The blocks of the right-to-left scripts, where every R, AL and AN code point is.
bool in_rtl_blocks(char32_t c) {
  return in_ranges(c, {{0x0590, 0x08FF}, {0xFB1D, 0xFDFF}, {0xFE70, 0xFEFE}, {0x10800, 0x10FFF}, {0x1E800, 0x1EFFF}});
}
// R and AL: the rest of those blocks.
bool is_rtl(char32_t c) {
  return in_rtl_blocks(c) && !is_nonspacing_mark(c) && !is_arabic_number(c) && !is_european_number(c) &&
         !is_rtl_block_neutral(c);
}
// Letters that are surely strong left-to-right: Latin, Greek, Cyrillic, Armenian, Devanagari (less its
// marks), Hangul Jamo, kana, CJK, Hangul.
bool is_surely_ltr(char32_t c) {
  return (c >= 0x00C0 && c <= 0x024F && c != 0xD7 && c != 0xF7) || (c >= 0x0388 && c <= 0x03F5) ||
         (c >= 0x0400 && c <= 0x0482) || (c >= 0x048A && c <= 0x052F) || (c >= 0x0531 && c <= 0x0587) ||
         (c >= 0x0900 && c <= 0x097F && !is_nonspacing_mark(c)) || (c >= 0x1100 && c <= 0x11FF) ||
         (c >= 0x3041 && c <= 0x3096) || (c >= 0x30A1 && c <= 0x30FA) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0x20000 && c <= 0x3134F);
}

enum class Bidi { L, R, AN, EN, Neutral, NSM, Other, Unknown };  // Neutral: ES, CS, ET, ON and BN

Bidi bidi_class(char32_t c) {
  if (c < 0x80) {
    if (util::is_ascii_alpha(static_cast<int>(c))) return Bidi::L;
    if (util::is_ascii_digit(static_cast<int>(c))) return Bidi::EN;
    if (c == '\t' || c == '\n' || c == 0x0B || c == 0x0C || c == '\r' || (c >= 0x1C && c <= 0x20)) return Bidi::Other;
    return Bidi::Neutral;
  }
  if (is_nonspacing_mark(c)) return Bidi::NSM;
  if (is_arabic_number(c)) return Bidi::AN;
  if (is_european_number(c)) return Bidi::EN;
  if (is_rtl(c)) return Bidi::R;
  if (is_rtl_block_neutral(c)) return Bidi::Neutral;
  if (is_surely_ltr(c)) return Bidi::L;
  // The joiners (BN), and the symbols and punctuation that are other neutrals: of Latin-1, General
  // Punctuation, arrows, mathematical operators, Miscellaneous Technical (less its APL symbols), shapes,
  // Miscellaneous Symbols (less U+26AC), Dingbats, more arrows and symbols, emoji.
  if (in_ranges(c, {{kZwnj, kZwj},     {0x00A1, 0x00A7}, {0x00A9, 0x00A9}, {0x00AB, 0x00AC}, {0x00AE, 0x00AE},
                    {0x00B0, 0x00B1},  {0x00B6, 0x00B7}, {0x00BB, 0x00BB}, {0x00BF, 0x00BF}, {0x00D7, 0x00D7},
                    {0x00F7, 0x00F7},  {0x2010, 0x2027}, {0x2030, 0x205E}, {0x2190, 0x2335}, {0x237B, 0x2394},
                    {0x2396, 0x2426},  {0x2440, 0x244A}, {0x24EB, 0x26AB}, {0x26AD, 0x27FF}, {0x2900, 0x2BFF},
                    {0x1F300, 0x1FAFF}})) {
    return Bidi::Neutral;
  }
  return Bidi::Unknown;
}

// The class of a code point bidi_class does not know, from libidn2: inside a right-to-left label (between
// two alefs) its Bidi rule refuses a strong left-to-right code point and allows marks and neutrals, which
// its leading-mark test tells apart. Unknown still where IDNA2008 refuses the code point.
Bidi probe_bidi_class(char32_t c) {
  std::string ignored;
  const int rc =
      idn2_lookup(to_utf8(std::u32string{0x05D0, c, 0x05D0}), IDN2_NONTRANSITIONAL | IDN2_NO_ALABEL_ROUNDTRIP, ignored);
  if (rc == IDN2_BIDI) return Bidi::L;
  if (rc != IDN2_OK) return Bidi::Unknown;
  return starts_with_combining_mark(std::u32string(1, c)) ? Bidi::NSM : Bidi::Neutral;
}

// CheckJoiners where libidn2 has not checked a label, asked of libidn2 on the joiner's neighbours only: a
// joiner after a virama as "0", the code point and a ZWJ; a ZWNJ between joining letters as the letters on
// either side with the marks between (the joining types that rule needs are not exposed otherwise).
bool joiners_allowed(std::u32string_view label) {
  std::string ignored;
  const auto allowed = [&](const std::u32string& text) {
    return idn2_lookup(to_utf8(text), IDN2_NONTRANSITIONAL | IDN2_NO_ALABEL_ROUNDTRIP, ignored) == IDN2_OK;
  };
  for (std::size_t i = 0; i < label.size(); ++i) {
    if (label[i] != kZwnj && label[i] != kZwj) continue;
    if (i == 0) return false;
    if (allowed({U'0', label[i - 1], kZwj})) continue;
    if (label[i] == kZwj) return false;
    std::size_t first = i - 1, last = i + 1;
    while (first > 0 && is_nonspacing_mark(label[first])) --first;
    while (last + 1 < label.size() && is_nonspacing_mark(label[last])) ++last;
    if (last >= label.size() || !allowed(std::u32string(label.substr(first, last - first + 1)))) return false;
  }
  return true;
}

// One label after UTS #46 processing: its Unicode form, its ASCII form, and whether libidn2 checked it
// whole (IDNA2008 with the Bidi rule and the joiner rules), which the rules here then only complete.
struct ProcessedLabel {
  std::u32string text;
  std::string ascii;
  bool checked = false;
};

// CheckBidi (RFC 5893 section 2) for every label of a domain that holds a right-to-left label. libidn2
// checks only labels that hold right-to-left characters and misses rule 4 (no European and Arabic-Indic
// digits together) and a neutral followed by marks at the end; labels it did not check get the whole rule
// here, where a code point of unknown class in a right-to-left label refuses the domain.
bool passes_bidi(const std::vector<ProcessedLabel>& labels) {
  const bool bidi_domain = std::any_of(labels.begin(), labels.end(), [](const ProcessedLabel& label) {
    return std::any_of(label.text.begin(), label.text.end(),
                       [](char32_t c) { return in_rtl_blocks(c) && (is_rtl(c) || is_arabic_number(c)); });
  });
  if (!bidi_domain) return true;
  for (const auto& label : labels) {
    if (label.text.empty()) continue;
    std::vector<Bidi> classes;
    for (const char32_t c : label.text) classes.push_back(bidi_class(c));
    const auto resolve = [&](std::size_t i) {
      if (classes[i] == Bidi::Unknown) classes[i] = probe_bidi_class(label.text[i]);
      return classes[i];
    };
    // Rules 3 and 6 look at the last character that is not a mark.
    std::size_t last = classes.size();
    for (std::size_t i = classes.size(); i-- > 0;) {
      if (resolve(i) != Bidi::NSM) {
        last = i;
        break;
      }
    }
    if (last == classes.size()) return false;
    const Bidi first = resolve(0);
    const auto has = [&](Bidi b) { return std::find(classes.begin(), classes.end(), b) != classes.end(); };
    if (first == Bidi::R) {
      for (std::size_t i = 0; i < classes.size(); ++i) {
        const Bidi b = label.checked ? classes[i] : resolve(i);
        if (b == Bidi::L || b == Bidi::Other || (b == Bidi::Unknown && !label.checked)) return false;
      }
      if (classes[last] != Bidi::R && classes[last] != Bidi::EN && classes[last] != Bidi::AN) return false;
      if (has(Bidi::EN) && has(Bidi::AN)) return false;
    } else if (first == Bidi::L) {
      if (has(Bidi::R) || has(Bidi::AN) || has(Bidi::Other)) return false;
      if (classes[last] != Bidi::L && classes[last] != Bidi::EN) return false;
    } else {
      return false;
    }
  }
  return true;
}

// The Unicode form of a valid A-label, given without its "xn--": Punycode that decodes to a label holding
// non-ASCII, not starting with "xn--" itself, without a dot, and one the mapping leaves as it is (so every
// code point is valid and the label is NFC). `Mapping::Known` skips the last test where libidn2 made the
// A-label from Unicode itself.
enum class Mapping { Check, Known };
std::optional<std::u32string> decode_alabel(std::string_view encoded, Mapping mapping) {
  auto decoded = punycode::decode(encoded);
  if (!decoded || is_ascii(*decoded) || starts_with_xn(*decoded) || decoded->find(U'.') != std::u32string::npos) {
    return std::nullopt;
  }
  if (mapping == Mapping::Check) {
    const auto again = map_label(*decoded);
    if (!again || *again != *decoded) return std::nullopt;
  }
  return decoded;
}

// UTS #46 processing of one label without libidn2's IDNA2008 tests: mapping, then each resulting label
// (a mapping can hold a dot) converted or validated.
bool process_unchecked(std::u32string_view label, std::vector<ProcessedLabel>& labels) {
  const auto mapped = map_label(label);
  if (!mapped) return false;
  for (std::size_t start = 0;;) {
    const std::size_t dot = mapped->find(U'.', start);
    std::u32string text = mapped->substr(start, dot == std::u32string::npos ? dot : dot - start);
    if (starts_with_xn(text)) {
      auto decoded = is_ascii(text) ? decode_alabel(to_utf8(text).substr(4), Mapping::Check) : std::nullopt;
      if (!decoded) return false;
      text = std::move(*decoded);
    }
    if (starts_with_combining_mark(text) || !joiners_allowed(text)) return false;
    std::string ascii = to_utf8(text);
    if (!is_ascii(text)) {
      auto encoded = punycode::encode(text);
      if (!encoded) return false;
      ascii = "xn--" + *encoded;
    }
    labels.push_back({std::move(text), std::move(ascii), false});
    if (dot == std::u32string::npos) break;
    start = dot + 1;
  }
  return true;
}

// One label of a domain that is not plain ASCII. First libidn2's non-transitional lookup, which maps by
// UTS #46 and applies IDNA2008's tests, a superset of UTS #46's with the Bidi and joiner rules; where it
// refuses (hyphen rules, the 63-byte limit, symbols and emoji, IDNA2008's context rules), processing
// without those tests. The A-label round trip is left off for labels given in Unicode: its decoder refuses
// ASCII symbols; A-labels given as such keep it and so get every test on their decoded form.
bool process_international(std::string_view label, std::vector<ProcessedLabel>& labels) {
  // libidn2 reads a NUL-terminated string; U+0000 is a forbidden domain code point anyway.
  if (label.find('\0') != std::string_view::npos) return false;
  // Since Unicode 15.1 UTS #46 maps U+1E9E (capital sharp s) to U+00DF, no longer to "ss" as libidn2's
  // older table does.
  std::string input(label);
  for (std::size_t at; (at = input.find("\xE1\xBA\x9E")) != std::string::npos;) input.replace(at, 3, "\xC3\x9F");
  const bool alabel = is_ascii(label);
  std::string ascii;
  if (idn2_lookup(input, IDN2_NONTRANSITIONAL | (alabel ? 0 : IDN2_NO_ALABEL_ROUNDTRIP), ascii) != IDN2_OK) {
    return process_unchecked(code_points(input), labels);
  }
  // Without the round trip libidn2 passes on a label that maps to an A-label with UTS #46's tests only.
  // Such a label maps to "xn--", and only U+002D, U+FE63 and U+FF0D map to "-": one with two of them
  // counts as unchecked.
  std::size_t hyphens = 0;
  for (std::size_t at = 0; at < input.size(); ++at) {
    const std::string_view rest = std::string_view(input).substr(at, 3);
    if (rest[0] == '-' || rest == "\xEF\xB9\xA3" || rest == "\xEF\xBC\x8D") ++hyphens;
  }
  const bool checked = alabel || hyphens < 2;
  for (std::string_view part : util::split_dots(ascii)) {
    ProcessedLabel processed{{}, std::string(part), checked};
    if (starts_with_xn(part)) {
      // Even with its round trip libidn2 lets through an A-label holding code points that UTS #46 maps
      // (U+2474 to "(1)"): A-labels not of its own making get the mapping test.
      auto decoded = decode_alabel(part.substr(4), alabel || !checked ? Mapping::Check : Mapping::Known);
      if (!decoded) return false;
      processed.text = std::move(*decoded);
    } else {
      processed.text.assign(part.begin(), part.end());
    }
    if (!checked && !joiners_allowed(processed.text)) return false;
    labels.push_back(std::move(processed));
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

}  // namespace

// Domain to ASCII (beStrict false: UTS #46 ToASCII with CheckHyphens, UseSTD3ASCIIRules and
// VerifyDnsLength off, CheckBidi and CheckJoiners on, non-transitional).
std::optional<std::string> domain_to_ascii(std::string_view domain) {
  // The shortcut of an ASCII domain without A-labels: UTS #46 then only lower-cases it.
  bool plain = is_ascii(domain);
  for (std::size_t start = 0; plain;) {
    plain = !starts_with_xn(domain.substr(start, 4));
    const std::size_t dot = domain.find('.', start);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (plain) return util::ascii_lower(domain);
  std::vector<ProcessedLabel> labels;
  for (std::size_t start = 0;;) {
    std::size_t sep_len = 0;
    const std::size_t sep = next_separator(domain, start, sep_len);
    const std::string_view label = domain.substr(start, sep == std::string_view::npos ? sep : sep - start);
    if (is_ascii(label) && !starts_with_xn(label)) {
      std::string lower = util::ascii_lower(label);
      labels.push_back({std::u32string(lower.begin(), lower.end()), lower, true});
    } else if (!process_international(label, labels)) {
      return std::nullopt;
    }
    if (sep == std::string_view::npos) break;
    start = sep + sep_len;
  }
  if (!passes_bidi(labels)) return std::nullopt;
  std::string result;
  for (const auto& label : labels) {
    if (&label != &labels.front()) result += '.';
    result += label.ascii;
  }
  return result;
}

}  // namespace tessera::net::detail
