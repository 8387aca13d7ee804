// The built-in sites, the entry addresses of the page kinds, and what the web window may show.
#include <gtest/gtest.h>

#include <string>

#include "tessera/build_config.h"
#include "tessera/commerce/site_rules.h"

namespace tessera::commerce {
namespace {

std::string https(const char* host) { return std::string("https://") + host; }

// Records a failed expectation and answers an empty Url instead of stopping, so the other cases
// still run.
net::Url url(const std::string& text) {
  auto parsed = net::parse_url(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(net::Url{});
}

// Four kinds have their own origin. Every other text, including another letter case, the empty
// text and "relay" itself, falls back to the relay origin rather than failing.
TEST(SiteOrigin, EachKindAndTheRelayForAnythingElse) {
  EXPECT_EQ(site_origin("home"), https(build::kSiteHost));
  EXPECT_EQ(site_origin("shop"), https(build::kShopHost));
  EXPECT_EQ(site_origin("forum"), https(build::kForumHost));
  EXPECT_EQ(site_origin("learn"), https(build::kLearnHost));
  for (const char* other : {"orders", "account", "", "Shop", "relay"}) {
    EXPECT_EQ(site_origin(other), https(build::kRelayHost)) << other;
  }
}

TEST(EntryUrl, KindsGiveTheirPages) {
  struct Case {
    const char* kind;
    std::string address;
  };
  // Each known kind gives its page with an explicit path; orders and account live on the shop.
  const Case cases[] = {
      {"home", https(build::kSiteHost) + "/"},
      {"shop", https(build::kShopHost) + "/"},
      {"forum", https(build::kForumHost) + "/"},
      {"learn", https(build::kLearnHost) + "/"},
      {"orders", https(build::kShopHost) + "/me/orders"},
      {"account", https(build::kShopHost) + "/me"},
  };
  for (const auto& c : cases) {
    auto entry = entry_url(c.kind);
    ASSERT_TRUE(entry.ok()) << c.kind;
    EXPECT_EQ(entry->href(), c.address);
  }
  // Unlike site_origin, entry_url refuses unknown kinds, and matching is exact: another letter
  // case, a trailing blank or a shorter name all fail.
  for (const char* unknown : {"Shop", "", "admin", "orders ", "me"}) {
    auto entry = entry_url(unknown);
    ASSERT_FALSE(entry.ok()) << unknown;
    EXPECT_EQ(entry.error(), "未知云栈入口");
  }
}

TEST(WebWindowRules, AllowListAndNavigation) {
  const std::string shop = build::kShopHost;
  struct Case {
    std::string address;
    bool allowed;     // is_allowed_site_url and the new-window redirect
    bool navigation;  // allow_web_navigation
  };
  // Allowed means https on the default port, no user name or password, and a host exactly equal to
  // one of the built-in hosts. Navigation also allows the blank page, but only as exactly
  // about:blank. A fragment, a query, srcdoc, data, javascript and file addresses are all refused.
  const Case cases[] = {
      {"https://" + shop + "/", true, true},
      {"https://" + shop + ":443/me", true, true},      // the default port written out
      {"https://" + shop + "/x?q=1#frag", true, true},  // path, query and fragment do not matter
      {"https://" + std::string(build::kRelayHost) + "/forum-sso/?state=1", true, true},
      {"https://" + std::string(build::kForumHost) + "/", true, true},
      {"https://" + std::string(build::kLearnHost) + "/", true, true},
      {"https://" + std::string(build::kSiteHost) + "/", true, true},
      {"https://" + shop + ":8443/", false, false},  // another port
      {"http://" + shop + "/", false, false},        // not TLS
      {"wss://" + shop + "/", false, false},
      {"https://user@" + shop + "/", false, false},          // user name
      {"https://user:pass@" + shop + "/", false, false},     // user name and password
      {"https://:pass@" + shop + "/", false, false},         // password alone
      {"https://evil." + shop + "/", false, false},          // a sub-host
      {"https://" + shop + ".evil.example/", false, false},  // a host that only begins with an allowed one
      {"https://example.com/", false, false},
      {"https://127.0.0.1/", false, false},
      {"about:blank", false, true},  // the window's first page
      {"about:blank#x", false, false},
      {"about:blank?x", false, false},
      {"about:srcdoc", false, false},
      {"data:text/html,hi", false, false},
      {"javascript:alert(1)", false, false},
      {"file:///etc/passwd", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const net::Url address = url(c.address);
    EXPECT_EQ(is_allowed_site_url(address), c.allowed);
    EXPECT_EQ(allow_web_navigation(address), c.navigation);
    const auto moved = new_window_redirect(address);
    // new_window_redirect answers an address exactly when that address is allowed, and the address
    // comes back unchanged.
    EXPECT_EQ(moved.has_value(), c.allowed);
    if (moved) {
      EXPECT_EQ(moved->href(), address.href());
    }
  }
}

TEST(WebWindowRules, HostsAreComparedAsTheParserWritesThem) {
  // The parser lower-cases a host; a trailing dot makes another host text, which is not allowed.
  const std::string shop = build::kShopHost;
  std::string upper = shop;
  // Cast to unsigned char because std::toupper is undefined for negative char values other than
  // EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(is_allowed_site_url(url("https://" + upper + "/")));
  EXPECT_FALSE(is_allowed_site_url(url("https://" + shop + "./")));
}

TEST(SafeDownloadName, NoFolderAndNoLeadingDot) {
  // Everything up to the last slash or backslash is cut, then any leading dots, so "../../.bashrc"
  // becomes ".bashrc" and then "bashrc". Dots inside the name stay. A name ending in a separator,
  // or made only of dots, gives the empty text.
  const std::pair<std::string, std::string> cases[] = {
      {"report.pdf", "report.pdf"},
      {"订单 2024.csv", "订单 2024.csv"},
      {"../../.bashrc", "bashrc"},
      {"/etc/passwd", "passwd"},
      {"..\\..\\autorun.inf", "autorun.inf"},
      {"a/b\\c.txt", "c.txt"},
      {"...hidden", "hidden"},
      {"dir/", ""},
      {"..", ""},
      {"", ""},
      {"v1.2.tar.gz", "v1.2.tar.gz"},
  };
  for (const auto& [suggested, proposed] : cases) EXPECT_EQ(safe_download_name(suggested), proposed) << suggested;
}

TEST(SameOrigin, SchemeHostAndPort) {
  // The default port 443 counts as equal to no port, and path and query are ignored.
  EXPECT_TRUE(same_origin(url("https://a.example/x"), url("https://a.example:443/y?z")));
  EXPECT_FALSE(same_origin(url("https://a.example/"), url("http://a.example/")));
  EXPECT_FALSE(same_origin(url("https://a.example/"), url("https://a.example:444/")));
  EXPECT_FALSE(same_origin(url("https://a.example/"), url("https://b.a.example/")));
  EXPECT_FALSE(same_origin(url("about:blank"), url("about:blank")));  // opaque origins match nothing
  // A blob address is not unwrapped to the origin inside it.
  EXPECT_FALSE(same_origin(url("blob:https://a.example/x"), url("https://a.example/")));
}

}  // namespace
}  // namespace tessera::commerce
