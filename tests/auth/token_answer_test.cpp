// Reading the relay's sign-in answers: token texts, the account object and the session record.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "tessera/auth/auth.h"
#include "tessera/auth/internal.h"
#include "tessera/util/clock.h"

namespace tessera::auth {
namespace {

// Shorthand so each case below can be written as raw JSON text.
Json parse(const std::string& text) { return Json::parse(text); }

TEST(TokenText, AcceptsOnlyBoundedTextsWithoutControlCharacters) {
  struct Case {
    const char* name;
    Json value;
    bool accepted;
  };
  // The cases bracket the length limit (32768 bytes accepted, 32769 refused) and the control
  // ranges: tab for C0, DEL, and U+0085 and U+009F for C1. U+00A0, just past C1, passes. Any value
  // that is not a JSON string, such as a number or null, is refused.
  const Case cases[] = {
      {"plain", "eyJ.abc.def", true},
      {"32768 bytes", std::string(32768, 'a'), true},
      {"32769 bytes", std::string(32769, 'a'), false},
      {"empty", "", false},
      {"tab", "abc\tdef", false},
      {"DEL", "abc\x7f", false},
      {"U+0085", "abc\xC2\x85", false},
      {"U+009F", "\xC2\x9F", false},
      {"U+00A0 is no control", "abc\xC2\xA0", true},
      {"non-ASCII letters", "令牌", true},
      {"blanks kept", " a ", true},
      {"number", 12, false},
      {"null", nullptr, false},
  };
  for (const auto& c : cases) {
    auto text = token_text(c.value);
    EXPECT_EQ(text.has_value(), c.accepted) << c.name;
    // An accepted value comes back byte for byte, so the leading and trailing blanks in "blanks
    // kept" are not trimmed.
    if (text) {
      EXPECT_EQ(*text, c.value.get<std::string>()) << c.name;
    }
  }
}

TEST(AccountSummary, CopiesTheFiveKeysWithTheirTypesInOrder) {
  // The input keys are out of order and include "extra", which must not appear in the result.
  const Json user =
      parse(R"({"status":"active","balance":"3.50","extra":1,"email":"a@example.com","id":7,"username":{"x":1}})");
  // Plain values keep their type; a structure in place of one reaches the page as null.
  EXPECT_EQ(account_summary(user).dump(),
            R"({"id":7,"username":null,"email":"a@example.com","balance":"3.50","status":"active"})");
  // A value that is not an object still yields all five keys, each null.
  EXPECT_EQ(account_summary(parse("[1]")).dump(),
            R"({"id":null,"username":null,"email":null,"balance":null,"status":null})");
}

TEST(CheckedAccount, NeedsAPositive64BitIdAndATextEmail) {
  struct Case {
    const char* user;
    bool accepted;
  };
  // The id must be a JSON integer from 1 up to the largest signed 64-bit value. One above that,
  // zero, a negative, 7.0 and the quoted "7" are all refused. An empty email is still text and
  // passes; a null or missing email does not, and neither does a null answer.
  const Case cases[] = {
      {R"({"id":7,"email":""})", true},
      {R"({"id":9223372036854775807,"email":"a@b"})", true},
      {R"({"id":"7","email":"a@b"})", false},
      {R"({"id":0,"email":"a@b"})", false},
      {R"({"id":-1,"email":"a@b"})", false},
      {R"({"id":9223372036854775808,"email":"a@b"})", false},
      {R"({"id":7.0,"email":"a@b"})", false},
      {R"({"id":7,"email":null})", false},
      {R"({"id":7})", false},
      {"null", false},
  };
  for (const auto& c : cases) {
    auto account = checked_account(parse(c.user));
    EXPECT_EQ(account.ok(), c.accepted) << c.user;
    // Every refusal carries the same single message, whichever field failed.
    if (!account) {
      EXPECT_EQ(account.error(), "服务返回缺少有效账号资料，请重新登录") << c.user;
    }
  }
}

TEST(ParseTokenResponse, ReadsTokensExpiryAndTrimmedProxy) {
  // Reading the clock before and after the call bounds expires_at between before+3600 and
  // after+3600, since the exact second the parser read is unknown.
  const std::uint64_t before = util::unsigned_unix_seconds_now();
  // The proxy text is wrapped in an ASCII blank and an ideographic space (U+3000) before it, and a
  // blank after; the record must hold it with all of them removed.
  auto record = parse_token_response(parse(R"({"access_token":"at","refresh_token":"rt","expires_in":3600})"),
                                     net::ProxySetting(" \u3000http://127.0.0.1:3128 "));
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(record->access_token, "at");
  EXPECT_EQ(record->refresh_token, "rt");
  EXPECT_GE(record->expires_at, before + 3600);
  EXPECT_LE(record->expires_at, util::unsigned_unix_seconds_now() + 3600);
  EXPECT_EQ(record->proxy, "http://127.0.0.1:3128");
  EXPECT_EQ(record->api_origin, net::api_origin());
}

TEST(ParseTokenResponse, ExpiryIsZeroUnlessAPositiveInteger) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* expires_in;
    std::uint64_t expected;  // 1 = "about an hour from now"
  };
  // Only a positive JSON integer yields a deadline. Zero, negatives, 3600.0, 1.5, a quoted number
  // and null all give 0. The largest unsigned 64-bit value gives exactly that maximum, so adding
  // the current time saturates instead of wrapping.
  const Case cases[] = {
      {"0", 0},    {"-5", 0}, {"3600.0", 0}, {"1.5", 0}, {"\"3600\"", 0}, {"null", 0}, {"18446744073709551615", max},
      {"3600", 1},
  };
  for (const auto& c : cases) {
    auto record = parse_token_response(parse(std::string(R"({"access_token":"at","expires_in":)") + c.expires_in + "}"),
                                       net::ProxySetting());
    ASSERT_TRUE(record) << c.expires_in;
    if (c.expected == 1) {
      // The 5-second tolerance covers time passing between the parse and this clock reading.
      EXPECT_NEAR(static_cast<double>(record->expires_at),
                  static_cast<double>(util::unsigned_unix_seconds_now() + 3600), 5)
          << c.expires_in;
    } else {
      EXPECT_EQ(record->expires_at, c.expected) << c.expires_in;
    }
  }
}

TEST(ParseTokenResponse, RefusesUnusableTokens) {
  struct Case {
    const char* answer;
    const char* message;  // null = accepted
  };
  // A missing or null refresh token is accepted. An access token that is missing, empty or holds a
  // control character gives one message; a refresh token that is present but empty or not text
  // gives another. An array answer counts as having no access token.
  const Case cases[] = {
      {R"({"access_token":"at"})", nullptr},
      {R"({"access_token":"at","refresh_token":null})", nullptr},
      {R"({"refresh_token":"rt"})", "登录返回缺少有效会话凭据"},
      {R"({"access_token":"","refresh_token":"rt"})", "登录返回缺少有效会话凭据"},
      {R"({"access_token":"a\tb"})", "登录返回缺少有效会话凭据"},
      {R"({"access_token":"at","refresh_token":""})", "登录续期凭据格式不正确"},
      {R"({"access_token":"at","refresh_token":5})", "登录续期凭据格式不正确"},
      {R"(["at"])", "登录返回缺少有效会话凭据"},
  };
  for (const auto& c : cases) {
    auto record = parse_token_response(parse(c.answer), net::ProxySetting());
    if (!c.message) {
      ASSERT_TRUE(record) << c.answer;
      // Each accepted case lacks a usable refresh token, so the record must hold none.
      EXPECT_FALSE(record->refresh_token) << c.answer;
    } else {
      ASSERT_FALSE(record) << c.answer;
      EXPECT_EQ(record.error(), c.message) << c.answer;
    }
  }
}

}  // namespace
}  // namespace tessera::auth
