#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/wpt_cases.h"
#include "tessera/net/url.h"

namespace tessera::net {
namespace {

using testing::check_wpt_case;
using testing::load_wpt_cases;

TEST(UrlWpt, EveryCasePasses) {
  const auto cases = load_wpt_cases();
  ASSERT_GT(cases.size(), 800u);
  std::vector<std::string> mismatches;
  for (const auto& c : cases) {
    if (auto m = check_wpt_case(c); !m.empty()) mismatches.push_back(std::move(m));
  }
  std::string report;
  for (const auto& m : mismatches) report += m + "\n";
  EXPECT_TRUE(mismatches.empty()) << mismatches.size() << " of " << cases.size() << " cases differ:\n" << report;
}

TEST(UrlWpt, LoneSurrogateEscapesBecomeReplacementCharacters) {
  std::size_t replaced = 0;
  const auto out = testing::replace_lone_surrogates(
      R"(["a\uD800b", "\uD83D\uDE00", "\uDC00\uD800", "\\uD800", "\u0041"])", replaced);
  EXPECT_EQ(out, R"(["a\uFFFDb", "\uD83D\uDE00", "\uFFFD\uFFFD", "\\uD800", "\u0041"])");
  EXPECT_EQ(replaced, 3u);
}

// What the product itself parses: proxy addresses and the edges of their checks.
struct OwnCase {
  const char* input;
  const char* href;  // nullptr: the parse fails
  const char* scheme = "";
  std::optional<std::string> host = std::nullopt;
  std::optional<std::uint16_t> port = std::nullopt;
  const char* username = "";
  const char* password = "";
  const char* pathname = "";
  std::optional<std::string> query = std::nullopt;
  std::optional<std::string> fragment = std::nullopt;
};

TEST(UrlOwnCases, ProxyLikeAddresses) {
  const std::vector<OwnCase> cases = {
      {"http://127.0.0.1:7890", "http://127.0.0.1:7890/", "http", "127.0.0.1", 7890, "", "", "/"},
      {"HTTP://127.0.0.1:7890", "http://127.0.0.1:7890/", "http", "127.0.0.1", 7890, "", "", "/"},
      {"  http://127.0.0.1:7890/ ", "http://127.0.0.1:7890/", "http", "127.0.0.1", 7890, "", "", "/"},
      {"https://Proxy.Example:443", "https://proxy.example/", "https", "proxy.example", std::nullopt, "", "", "/"},
      {"socks5://127.0.0.1:1080", "socks5://127.0.0.1:1080", "socks5", "127.0.0.1", 1080, "", "", ""},
      {"socks5h://Proxy.Example:1080/", "socks5h://Proxy.Example:1080/", "socks5h", "Proxy.Example", 1080, "", "", "/"},
      {"http://[::1]:8080", "http://[::1]:8080/", "http", "[::1]", 8080, "", "", "/"},
      {"localhost:7890", "localhost:7890", "localhost", std::nullopt, std::nullopt, "", "", "7890"},
      {"127.0.0.1:7890", nullptr},
      {"http://127.0.0.1:70000", nullptr},
      {"http://127.0.0.1:65536", nullptr},
      {"http://:7890", nullptr},
      {"http://", nullptr},
      {"", nullptr},
      {"http://u@h", "http://u@h/", "http", "h", std::nullopt, "u", "", "/"},
      {"http://:p@h", "http://:p@h/", "http", "h", std::nullopt, "", "p", "/"},
      {"http://h/?", "http://h/?", "http", "h", std::nullopt, "", "", "/", ""},
      {"http://h/#", "http://h/#", "http", "h", std::nullopt, "", "", "/", std::nullopt, ""},
      {"http://h:80/", "http://h/", "http", "h", std::nullopt, "", "", "/"},
      // Bytes that are not UTF-8 are read as U+FFFD, never passed through.
      {"http://h/\xff", "http://h/%EF%BF%BD", "http", "h", std::nullopt, "", "", "/%EF%BF%BD"},
      {"http://h/\xed\xa0\x80?\xc3", "http://h/%EF%BF%BD%EF%BF%BD%EF%BF%BD?%EF%BF%BD", "http", "h", std::nullopt, "",
       "", "/%EF%BF%BD%EF%BF%BD%EF%BF%BD", "%EF%BF%BD"},
      {"http://\xff/", nullptr},
      {"http://h%ff/", nullptr},
      {"\xff\xfe:x", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::printable(c.input));
    const auto url = parse_url(c.input);
    if (!c.href) {
      EXPECT_FALSE(url) << url->href();
      continue;
    }
    ASSERT_TRUE(url);
    EXPECT_EQ(url->href(), c.href);
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->username, c.username);
    EXPECT_EQ(url->password, c.password);
    EXPECT_EQ(url->pathname(), c.pathname);
    EXPECT_EQ(url->query, c.query);
    EXPECT_EQ(url->fragment, c.fragment);
    // The serialisation parses back to itself.
    const auto again = parse_url(url->href());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->href(), url->href());
  }
}

// Hosts where libidn2 alone (IDNA2008 rules, hyphen and length checks) and the URL Standard's UTS #46
// processing part ways; the answers are those of the browsers and the reference implementation.
TEST(UrlOwnCases, InternationalHosts) {
  const auto repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::string alef = "\xd7\x90", beh = "\xd8\xa8", e_acute = "\xc3\xa9", zwnj = "\xe2\x80\x8c";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://\xe2\x98\x83.example/", "xn--n3h.example"},            // U+2603, refused by IDNA2008
      {"http://XN--N3H.example/", "xn--n3h.example"},                 // its A-label
      {"http://\xf0\x9f\x92\xa9.la/", "xn--ls8h.la"},                 // an emoji
      {"http://fa\xc3\x9f.de/", "xn--fa-hia.de"},                     // non-transitional: sharp s kept
      {"http://\xc3\x9c.example/", "xn--tda.example"},                // mapped to lower case
      {"http://ab--cd.\xc3\xbc.example/", "ab--cd.xn--tda.example"},  // hyphens in an ASCII label
      {"http://-x-.\xc3\xbc/", "-x-.xn--tda"},
      {"http://" + std::string(70, 'a') + ".\xc3\xbc/", std::string(70, 'a') + ".xn--tda"},  // a long ASCII label
      {"http://a\xe3\x80\x82"
       "b\xef\xbc\x8e\xc3\xbc/",
       "a.b.xn--tda"},                               // full stops that map to "."
      {"http://\xc2\xad/", "failure"},               // maps to nothing: empty host
      {"http://\xef\xbf\xbd/", "failure"},           // U+FFFD is disallowed
      {"http://xn--a/", "failure"},                  // bad Punycode
      {"http://a\xe2\x80\x8d.example/", "failure"},  // ZWJ without its context
      // Bidi domain names: every label, ASCII ones included, keeps to RFC 5893.
      {"http://\xd7\x90.com/", "xn--4db.com"},
      {"http://a.\xd7\x90/", "a.xn--4db"},
      {"http://\xd7\x90"
       "1/",
       "xn--1-zhc"},
      {"http://1a.\xd7\x90/", "failure"},
      {"http://a-.\xd7\x90/", "failure"},
      {"http://1\xd7\x90/", "failure"},
      {"http://\xd7\x90"
       "a/",
       "failure"},
      {"http://\xe2\x98\x83.\xd7\x90/", "failure"},
      {"http://\xe2\x98\x83.xn--4db/", "failure"},
      {"http://aa\xdb\xb1/", "xn--aa-obe"},  // U+06F1 is a European digit: no Bidi domain
      // UTS #46 as the URL Standard runs it: no hyphen rules, ASCII symbols kept next to non-ASCII letters.
      {"https://-%e2%98%83", "xn----1xp"},
      {"http:/\xc3\xa9~/#", "xn--~-9fa"},
      {"wss://!\"$&'()\xef\xbc\xa1\xef\xbc\xa2*+,-.;=_`{}~/", "!\"$&'()ab*+,-.;=_`{}~"},
      {"http://" + e_acute + "-/", "xn----9fa"},
      {"http://ab--" + e_acute + "/", "xn--ab---epa"},
      {"http://" + alef + "~" + alef + "/", "xn--~-zhcb"},
      {"http://=\xcc\xb8/", "xn--1ch"},  // "=" and U+0338 compose to U+2260
      // No length limit: labels longer than 63 bytes encoded, one with a ZWNJ between joining letters.
      {"http://" + repeat(e_acute, 64) + "/", "xn--9c" + std::string(64, 'a')},
      {"http://" + repeat(alef, 100) + "/", "xn--4db" + std::string(99, 'a')},
      {"http://" + repeat(beh, 30) + zwnj + repeat(beh, 30) + "/", "xn--ngb" + std::string(59, 'a') + "29351b"},
      // Joiners where libidn2 refuses the label for other reasons: after a virama, or nowhere.
      {"http://\xe0\xa4\x95\xe0\xa5\x8d\xe2\x80\x8d-/", "xn----tud2o090g"},
      {"http://a\xe2\x80\x8d~/", "failure"},
      // A-labels: given in full-width forms; decoding to ASCII only; holding a code point the mapping
      // changes (U+2474).
      {"http://\xef\xbd\x98\xef\xbd\x8e\xef\xbc\x8d\xef\xbc\x8d\xef\xbd\x8e\xef\xbc\x93\xef\xbd\x88/", "xn--n3h"},
      {"http://xn--abc-/", "failure"},
      {"http://xn--a-89o/", "failure"},
  };
  for (const auto& [input, want] : cases) {
    SCOPED_TRACE(testing::printable(input));
    const auto url = parse_url(input);
    EXPECT_EQ(url ? url->hostname() : std::string("failure"), want);
  }
}

TEST(UrlOwnCases, DefaultPorts) {
  EXPECT_EQ(default_port("http"), 80);
  EXPECT_EQ(default_port("https"), 443);
  EXPECT_EQ(default_port("ws"), 80);
  EXPECT_EQ(default_port("wss"), 443);
  EXPECT_EQ(default_port("ftp"), 21);
  EXPECT_EQ(default_port("file"), std::nullopt);
  EXPECT_EQ(default_port("socks5"), std::nullopt);
}

}  // namespace
}  // namespace tessera::net
