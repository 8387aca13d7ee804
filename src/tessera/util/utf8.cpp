/*
 * Checks and decodes UTF-8. well_formed_length does the checking: it reads one sequence, narrowing
 * the allowed range of the first continuation byte to refuse overlong forms, surrogates and values
 * above U+10FFFF, and reports how far an ill-formed sequence reaches. Decoding, validation, repair
 * and the white-space trim all walk the text through it.
 */
#include "tessera/util/utf8.h"

namespace tessera::util {

namespace {

// Length of the well-formed sequence that starts at `at`, its character in `code_point`; or 0, with `bad`
// set to the length of the sequence's maximal subpart (at least one byte).
std::size_t well_formed_length(std::string_view text, std::size_t at, char32_t& code_point, std::size_t& bad) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(at);
  // A lead byte that starts no sequence counts as one bad byte.
  bad = 1;
  code_point = lead;
  if (lead < 0x80) return 1;
  std::size_t need = 0;
  // Only the first continuation byte gets this narrowed range; later ones always allow 80 to BF.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are excluded because they could only start overlong two-byte forms.
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    code_point = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;  // no overlong forms
    if (lead == 0xED) hi = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    code_point = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // A sequence cut off by the end of the text is ill-formed; bad already counts the valid
    // prefix, so E2 82 at the end gives 2.
    if (at + k >= text.size()) return 0;
    const unsigned char next = byte(at + k);
    // E0 80 fails here because 80 is below A0, giving bad 1, so the 80 is judged again on its own.
    if (next < (k == 1 ? lo : 0x80) || next > (k == 1 ? hi : 0xBF)) return 0;
    code_point = (code_point << 6) | (next & 0x3F);
    bad = k + 1;
  }
  return need + 1;
}

}  // namespace

std::size_t decode_utf8(std::string_view text, std::size_t at, char32_t& code_point) {
  std::size_t bad = 0;
  if (const std::size_t n = well_formed_length(text, at, code_point, bad)) return n;
  // The bad length makes the caller skip the whole maximal subpart, so one ill-formed run yields
  // one U+FFFD per subpart.
  code_point = 0xFFFD;
  return bad;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
    return;
  }
  const int n = c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
  // The lead byte carries the length marker and the top bits. For U+20AC, n is 3, giving E0 | 2 =
  // E2, then the loop adds 82 and AC.
  out += static_cast<char>((n == 2 ? 0xC0 : n == 3 ? 0xE0 : 0xF0) | (c >> (6 * (n - 1))));
  for (int k = n - 2; k >= 0; --k) out += static_cast<char>(0x80 | ((c >> (6 * k)) & 0x3F));
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    std::size_t bad = 0;
    const std::size_t n = well_formed_length(text, i, c, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string repair_utf8(std::string_view text) {
  std::string out;
  // Slack for replacements, since each bad byte can grow to three output bytes.
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    std::size_t bad = 0;
    if (const std::size_t n = well_formed_length(text, i, c, bad)) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      // The three bytes of U+FFFD.
      out += "\xEF\xBF\xBD";
      i += bad;
    }
  }
  return out;
}

bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // C0 controls and DEL.
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080 to U+009F are C2 80 to C2 9F.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return true;
  }
  return false;
}

namespace {

// The White_Space property.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  // begin stays at text.size() until a character that is not white space is found.
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    const std::size_t n = decode_utf8(text, i, c);
    if (!is_unicode_space(c)) {
      if (begin == text.size()) begin = i;
      // end moves past each non-space character, so trailing white space is left out.
      end = i + n;
    }
    i += n;
  }
  // An empty text, or one holding only white space, gives an empty view.
  return begin == text.size() ? std::string_view{} : text.substr(begin, end - begin);
}

}  // namespace tessera::util
