// Set-Cookie values: what is refused, what each attribute becomes, and the form a cookie store files.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tessera/net/cookie.h"

namespace tessera::net {
namespace {

TEST(SetCookie, RefusesValuesThatAreNoCookie) {
  const std::vector<std::string> refused = {
      "",
      "novalue",                 // no "="
      "=value",                  // empty name
      "na me=v",                 // a blank inside the name
      "n@me=v",                  // not a token character
      "name=a b",                // a blank inside the value
      "name=a,b",                // comma
      "name=a\\b",               // backslash
      "name=\"ab",               // an opening quote alone
      "name=a\"b\"",             // quotes inside the value
      "name=v\x01; Path=/",      // control character in the value
      "name=v; Path=/\r\nX: y",  // CR LF in an attribute
      std::string("name=v\0x", 8),
      "name=v; Secure\x7F",           // DEL
      "name=\xC3\xA9",                // not ASCII
      "n=" + std::string(4096, 'a'),  // name and value over 4096 bytes
  };
  for (const auto& value : refused) {
    SCOPED_TRACE(value);
    EXPECT_FALSE(parse_set_cookie(value).ok());
  }
}

TEST(SetCookie, NameAndValue) {
  struct Case {
    std::string header;
    std::string name;
    std::string value;
  };
  const Case cases[] = {
      {"a=1", "a", "1"},
      {"b=", "b", ""},
      {" a = 1 ; Path=/", "a", "1"},        // blanks around name and value are not part of them
      {"q=\"quoted\"", "q", "\"quoted\""},  // quotes are kept as part of the value
      {"q=\"\"", "q", "\"\""},
      {"__Host-tessera_sso_state=ab-_09", "__Host-tessera_sso_state", "ab-_09"},
      {"t=a=b=c", "t", "a=b=c"},                                     // only the first "=" separates
      {"n=" + std::string(4095, 'a'), "n", std::string(4095, 'a')},  // 4096 bytes in all
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    auto cookie = parse_set_cookie(c.header);
    ASSERT_TRUE(cookie.ok()) << cookie.error();
    EXPECT_EQ(cookie->name, c.name);
    EXPECT_EQ(cookie->value, c.value);
  }
}

TEST(SetCookie, AttributesAsFlarumWritesThem) {
  auto cookie = parse_set_cookie(
      "flarum_session=abc; Path=/; Expires=Sat, 01 Jun 2030 12:00:00 GMT; Max-Age=7200; Secure; HttpOnly; "
      "SameSite=Lax");
  ASSERT_TRUE(cookie.ok()) << cookie.error();
  EXPECT_EQ(cookie->path, "/");
  EXPECT_EQ(cookie->expires, 1906545600);
  EXPECT_EQ(cookie->max_age, 7200);
  EXPECT_TRUE(cookie->secure);
  EXPECT_TRUE(cookie->http_only);
  EXPECT_EQ(cookie->same_site, SameSite::Lax);
  EXPECT_FALSE(cookie->domain);
  EXPECT_TRUE(cookie->other_attributes.empty());
}

TEST(SetCookie, AttributeNamesIgnoreCaseAndBadValuesAreIgnored) {
  struct Case {
    std::string attributes;
    std::optional<std::string> domain;
    std::optional<std::string> path;
    std::optional<std::int64_t> max_age;
    std::optional<std::int64_t> expires;
    bool secure;
    bool http_only;
    std::optional<SameSite> same_site;
  };
  const Case cases[] = {
      {"; DOMAIN=..Forum.Example; pAtH=/x; SECURE; httponly; samesite=STRICT",
       "..Forum.Example",
       "/x",
       {},
       {},
       true,
       true,
       SameSite::Strict},
      {"; Max-Age=abc", {}, {}, {}, {}, false, false, {}},  // not a number
      {"; Max-Age=1e3", {}, {}, {}, {}, false, false, {}},
      {"; Max-Age=-5", {}, {}, -5, {}, false, false, {}},                              // negative: expired
      {"; Max-Age=99999999999999999999", {}, {}, 253402300799, {}, false, false, {}},  // held at the limit
      {"; Max-Age=10; Max-Age=x", {}, {}, 10, {}, false, false, {}},   // a bad later one leaves the earlier
      {"; Max-Age=10; Max-Age=20", {}, {}, 20, {}, false, false, {}},  // the last sound one wins
      {"; Expires=tomorrow", {}, {}, {}, {}, false, false, {}},
      {"; Expires=Wed, 31 Feb 2030 00:00:00 GMT", {}, {}, {}, {}, false, false, {}},  // no such day
      {"; Path=relative", {}, {}, {}, {}, false, false, {}},                          // a path must begin with "/"
      {"; Path=", {}, {}, {}, {}, false, false, {}},
      {"; Domain=", {}, {}, {}, {}, false, false, {}},  // empty domain
      {"; SameSite=Sometimes", {}, {}, {}, {}, false, false, {}},
      {"; SameSite=None; Secure=yes", {}, {}, {}, {}, true, false, SameSite::None},  // Secure's value is ignored
      {"; Path=/" + std::string(1100, 'a'), {}, {}, {}, {}, false, false, {}},       // attribute value too long
      {";;; ; Secure;", {}, {}, {}, {}, true, false, {}},                            // empty attributes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attributes);
    auto cookie = parse_set_cookie("n=v" + c.attributes);
    ASSERT_TRUE(cookie.ok()) << cookie.error();
    EXPECT_EQ(cookie->domain, c.domain);
    EXPECT_EQ(cookie->path, c.path);
    EXPECT_EQ(cookie->max_age, c.max_age);
    EXPECT_EQ(cookie->expires, c.expires);
    EXPECT_EQ(cookie->secure, c.secure);
    EXPECT_EQ(cookie->http_only, c.http_only);
    EXPECT_EQ(cookie->same_site, c.same_site);
  }
}

TEST(SetCookie, KeepsAttributesItDoesNotKnow) {
  auto cookie = parse_set_cookie("n=v; Partitioned; Priority=High; Secure; Comment = a b ");
  ASSERT_TRUE(cookie.ok()) << cookie.error();
  ASSERT_EQ(cookie->other_attributes.size(), 3u);
  EXPECT_EQ(cookie->other_attributes[0].name, "Partitioned");
  EXPECT_FALSE(cookie->other_attributes[0].value);
  EXPECT_EQ(cookie->other_attributes[1].name, "Priority");
  EXPECT_EQ(cookie->other_attributes[1].value, "High");
  EXPECT_EQ(cookie->other_attributes[2].name, "Comment");
  EXPECT_EQ(cookie->other_attributes[2].value, "a b");
}

TEST(CookieDate, ReadsTheFormsServersWrite) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> unix_seconds;
  };
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},   // IMF-fixdate
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},  // RFC 850: two-digit year 70-99 is 19xx
      {"Sun Nov  6 08:49:37 1994", 784111777},        // asctime
      {"Thu, 01 Jan 2037 00:00:00 GMT", 2114380800},
      {"01 Jan 30 00:00:00", 1893456000},               // two-digit year below 70 is 20xx
      {"Mon, 29 Feb 2016 23:59:59 GMT", 1456790399},    // a leap day
      {"Tue, 29 Feb 2017 00:00:00 GMT", std::nullopt},  // not a leap year
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1600 08:49:37 GMT", std::nullopt},  // before 1601
      {"Sun, 06 Nov 08:49:37 GMT", std::nullopt},       // no year
      {"06 Nov 1994", std::nullopt},                    // no time
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_cookie_date(c.text), c.unix_seconds);
  }
}

TEST(DefaultCookiePath, UpToTheLastSlash) {
  const std::pair<std::string, std::string> cases[] = {
      {"/auth/tessera", "/auth"}, {"/a/b/", "/a/b"}, {"/auth", "/"}, {"/", "/"}, {"", "/"}, {"x/y", "/"},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(default_cookie_path(path), expected) << path;
}

TEST(ReceiveCookie, AsABrowserKeepsIt) {
  constexpr std::int64_t now = 1800000000;
  const Url request = *parse_url("https://forum.example/auth/tessera?state=1");
  struct Case {
    std::string header;
    std::string domain;  // empty: not kept
    bool host_only;
    std::string path;
    std::optional<std::int64_t> expires;
  };
  const Case cases[] = {
      {"n=v", "forum.example", true, "/auth", std::nullopt},  // host-only, default path, a session cookie
      {"n=v; Path=/d; Max-Age=7200; Expires=Sat, 01 Jun 2030 12:00:00 GMT", "forum.example", true, "/d", now + 7200},
      {"n=v; Expires=Sat, 01 Jun 2030 12:00:00 GMT", "forum.example", true, "/auth", 1906545600},
      {"n=v; Max-Age=0", "forum.example", true, "/auth", 0},  // already past
      {"n=v; Domain=.Forum.Example", "forum.example", false, "/auth", std::nullopt},
      {"n=v; Domain=example", "example", false, "/auth", std::nullopt},  // a domain above the host
      {"n=v; Domain=other.example", "", true, "", std::nullopt},
      {"n=v; Domain=sub.forum.example", "", true, "", std::nullopt},
      {"n=v; Domain=rum.example", "", true, "", std::nullopt},
      {"__Secure-n=v; Secure", "forum.example", true, "/auth", std::nullopt},
      {"__Secure-n=v", "", true, "", std::nullopt},
      {"__Host-n=v; Secure; Path=/", "forum.example", true, "/", std::nullopt},
      {"__host-n=v; Secure; Path=/auth", "", true, "", std::nullopt},
      {"__Host-n=v; Secure; Path=/; Domain=forum.example", "", true, "", std::nullopt},
      {"__Host-n=v; Secure", "", true, "", std::nullopt},  // the default path here is not "/"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    auto cookie = parse_set_cookie(c.header);
    ASSERT_TRUE(cookie.ok());
    auto kept = receive_cookie(*cookie, request, now);
    if (c.domain.empty()) {
      EXPECT_FALSE(kept.ok());
      continue;
    }
    ASSERT_TRUE(kept.ok()) << kept.error();
    EXPECT_EQ(kept->domain, c.domain);
    EXPECT_EQ(kept->host_only, c.host_only);
    EXPECT_EQ(kept->path, c.path);
    EXPECT_EQ(kept->expires, c.expires);
  }
  // A prefix binds only what came over https.
  auto secure = parse_set_cookie("__Secure-n=v; Secure");
  ASSERT_TRUE(secure.ok());
  EXPECT_FALSE(receive_cookie(*secure, *parse_url("http://forum.example/"), now).ok());
  auto flags = parse_set_cookie("n=v; Secure; HttpOnly; SameSite=Strict");
  ASSERT_TRUE(flags.ok());
  auto kept = receive_cookie(*flags, request, now);
  ASSERT_TRUE(kept.ok());
  EXPECT_TRUE(kept->secure);
  EXPECT_TRUE(kept->http_only);
  EXPECT_EQ(kept->same_site, SameSite::Strict);
}

}  // namespace
}  // namespace tessera::net
