// The UTF-8 helpers every module shares.
#include <gtest/gtest.h>

#include <string>

#include "tessera/util/utf8.h"

namespace tessera {
namespace {

TEST(Utf8, Validation) {
  EXPECT_TRUE(util::is_valid_utf8("plain é 中 \xF0\x9F\x98\x80"));
  for (const char* bad : {"\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE4\xB8", "\x80"}) {
    EXPECT_FALSE(util::is_valid_utf8(bad)) << bad;
  }
}

TEST(Utf8, EachMaximalSubpartBecomesOneReplacementCharacter) {
  struct Case {
    std::string in;
    std::string repaired;
  };
  const Case cases[] = {
      {"ok \xE4\xB8\xAD", "ok \xE4\xB8\xAD"},
      {"\xE4\xB8", "\xEF\xBF\xBD"},  // truncated: one subpart
      {"\xE4\xB8x", "\xEF\xBF\xBDx"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // no lead byte of an overlong form starts a subpart
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
      {"\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},  // a real U+FFFD stays
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::repair_utf8(c.in), c.repaired) << c.in;
    // Decoding walks the same subparts.
    std::string decoded;
    for (std::size_t i = 0; i < c.in.size();) {
      char32_t cp = 0;
      const std::size_t n = util::decode_utf8(c.in, i, cp);
      decoded += cp == 0xFFFD ? "\xEF\xBF\xBD" : c.in.substr(i, n);
      i += n;
    }
    EXPECT_EQ(decoded, c.repaired) << c.in;
  }
}

TEST(TrimUnicodeSpace, RemovesWhiteSpaceOfEveryKindAtBothEnds) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"  a b  ", "a b"},
      {"\t\r\n\v\fa\x0b", "a"},
      {"\u3000\u00a0\u2003x\u2029\u205f\u1680\u0085", "x"},
      {"\u200bx", "\u200bx"},  // zero-width space is no white space
      {"   ", ""},
      {"", ""},
      {"码\u3000", "码"},
  };
  for (const auto& c : cases) EXPECT_EQ(util::trim_unicode_space(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tessera
