/*
 * Makes random version-4 UUIDs and brings accepted UUID spellings into one form. Both functions
 * write 32 lower-case hex digits and use hyphen_after to place the hyphens in the 8-4-4-4-12
 * layout.
 */
#include "tessera/util/uuid.h"

#include <sodium.h>

#include "tessera/util/ascii.h"

namespace tessera::util {

namespace {

// Hyphens after these many bytes (or digits, halved).
bool hyphen_after(std::size_t bytes) { return bytes == 4 || bytes == 6 || bytes == 8 || bytes == 10; }

}  // namespace

std::optional<std::string> new_uuid_v4() {
  if (sodium_init() < 0) return std::nullopt;
  unsigned char b[16];
  randombytes_buf(b, sizeof b);
  // The high nibble of byte 6 holds the version, 4.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  // The top two bits of byte 8 become 10, the standard variant.
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < sizeof b; ++i) {
    // Hyphens go before bytes 4, 6, 8 and 10, that is after 8, 12, 16 and 20 digits.
    if (hyphen_after(i)) out += '-';
    out += kDigits[b[i] >> 4];
    out += kDigits[b[i] & 0xF];
  }
  return out;
}

std::optional<std::string> normalize_uuid(std::string_view text) {
  // 45 is the 9-character prefix plus a 36-character hyphenated form.
  if (text.size() == 45 && text.starts_with("urn:uuid:")) text.remove_prefix(9);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  std::string digits;
  if (text.size() == 32) {
    digits = text;
  } else if (text.size() == 36) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      // Hyphens must sit exactly at these positions and nowhere else.
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash != (text[i] == '-')) return std::nullopt;
      if (!dash) digits += text[i];
    }
  } else {
    return std::nullopt;
  }
  if (!is_hex(digits)) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // Checked only at even digit positions, where i / 2 whole bytes are done; at i = 8 that is 4
    // bytes, so a hyphen goes before the ninth digit.
    if (i % 2 == 0 && hyphen_after(i / 2)) out += '-';
    out += ascii_lower(digits[i]);
  }
  return out;
}

}  // namespace tessera::util
