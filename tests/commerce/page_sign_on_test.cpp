// The exchange of the web window's own sign-on, with the web view's cookie store behind a callback: the
// page address checks, the shop and forum rows against the fakes, and the cookie store's answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "sign_on_fixture.h"
#include "tessera/commerce/page_sign_on.h"
#include "tessera/net/http_client.h"

namespace tessera::testing {
using namespace tessera::commerce;

namespace {

using Json = nlohmann::ordered_json;

net::StoreCookie cookie(const std::string& name, const std::string& value) {
  net::StoreCookie c;
  c.name = name;
  c.value = value;
  c.domain = build::kForumHost;
  c.path = "/";
  return c;
}

// A store that holds `cookies` and records the addresses it was asked about.
WebCookieReader store_of(std::vector<net::StoreCookie> cookies, std::vector<std::string>* asked = nullptr) {
  return [cookies = std::move(cookies), asked](const net::Url& address) -> util::Result<std::vector<net::StoreCookie>> {
    if (asked) asked->push_back(address.href());
    return cookies;
  };
}

// The exchange as the sign-on task runs it: the page's checks, then the authorisation (the task's claim of
// the state in between is open_web_window_test's).
util::Result<SignOnResult> exchange_for(const WebCookieReader& read_cookies, const net::Url& page,
                                        std::string_view token, const net::ProxySetting& proxy) {
  auto checked = check_sign_on_page(read_cookies, page);
  if (!checked) return util::Err(std::move(checked).error());
  return authorise_sign_on_page(read_cookies, *checked, token, proxy);
}

class PageSignOn : public SignOnTest {
 protected:
  util::Result<SignOnResult> exchange(const std::string& page, WebCookieReader reader = nullptr,
                                      std::string_view proxy = "") {
    if (!reader) {
      reader = [](const net::Url&) -> util::Result<std::vector<net::StoreCookie>> {
        ADD_FAILURE() << "the cookie store was asked";
        return std::vector<net::StoreCookie>{};
      };
    }
    return exchange_for(reader, url(page), token, net::ProxySetting(proxy));
  }
};

TEST_F(PageSignOn, PageAddressChecks) {
  const std::string token64(64, 'T');
  const std::string relay_host = build::kRelayHost;
  struct Case {
    std::string page;
    const char* message;
  };
  const Case cases[] = {
      {forum_origin + "/commerce-sso/?state=" + token64, "网页登录来源无效"},
      {"https://" + relay_host + ":8443/commerce-sso/?state=" + token64, "网页登录来源无效"},
      {"http://" + relay_host + "/commerce-sso/?state=" + token64, "网页登录来源无效"},
      {"https://u@" + relay_host + "/commerce-sso/?state=" + token64, "网页登录来源无效"},
      {"https://u:p@" + relay_host + "/commerce-sso/?state=" + token64, "网页登录来源无效"},
      {relay_origin + "/commerce-sso/?state=" + token64 + "#", "网页登录来源无效"},
      {relay_origin + "/commerce-sso/?state=" + token64 + "#x", "网页登录来源无效"},
      {relay_origin + "/commerce-sso/", "网页登录事务无效"},
      {relay_origin + "/commerce-sso/?", "网页登录事务无效"},
      {relay_origin + "/commerce-sso/?state=" + token64 + "&state=" + token64, "网页登录事务无效"},
      {relay_origin + "/commerce-sso/?state=" + token64 + "&x=1", "网页登录事务无效"},
      {relay_origin + "/commerce-sso/?State=" + token64, "网页登录事务无效"},
      {relay_origin + "/commerce-sso/?state=" + std::string(31, 'T'), "网页登录事务无效"},
      {relay_origin + "/commerce-sso/?state=" + std::string(40, 'T') + ".", "网页登录事务无效"},
      // The path is looked at only once the query has passed.
      {relay_origin + "/other/", "网页登录事务无效"},
      {relay_origin + "/other/?state=" + token64, "不支持此网页登录入口"},
      {relay_origin + "/commerce-sso?state=" + token64, "不支持此网页登录入口"},
      {relay_origin + "/forum-sso/x?state=" + token64, "不支持此网页登录入口"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    auto result = exchange(c.page);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.message);
  }
  EXPECT_EQ(sites.total_count(), 1u);  // nothing was sent but the fixture's sign-in
}

TEST_F(PageSignOn, ShopPageGoesToTheVerifiedCallback) {
  const std::string state(64, 'T');
  std::vector<std::string> asked;
  // A lone ampersand after the state is an empty piece, skipped.
  auto result = exchange(relay_origin + "/commerce-sso/?state=" + state + "&",
                         store_of({cookie("other", "1"), shop_transaction_cookie(state)}, &asked));
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(asked, (std::vector<std::string>{shop_origin + "/"}));
  EXPECT_EQ(result->target.origin(), shop_origin);
  EXPECT_EQ(result->target.pathname(), "/auth/tessera/callback");
  EXPECT_NE(result->target.href().find("state=" + state + "&code="), std::string::npos);
  EXPECT_FALSE(result->cookies);
  EXPECT_FALSE(result->handoff);
  const auto grants = requests_to(sites, build::kRelayHost, "POST", "/commerce-sso/authorize");
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].header("Origin"), relay_origin);
  EXPECT_EQ(grants[0].header("Authorization"), "Bearer " + token);
  EXPECT_EQ(Json::parse(grants[0].body), Json({{"state", state}}));
}

// Only the transaction a shop page opened in this window is authorised: the window's store holds the
// shop's transaction cookie with the page's state, as the shop set it.
TEST_F(PageSignOn, ShopStateThatThisWindowDidNotOpenIsNotAuthorised) {
  const std::string state(64, 'T');
  const std::string page = relay_origin + "/commerce-sso/?state=" + state;
  const auto with = [&](auto change) {
    net::StoreCookie c = shop_transaction_cookie(state);
    change(c);
    return store_of({c});
  };
  const WebCookieReader stores[] = {
      store_of({}),
      store_of({cookie("other", state)}),
      with([](net::StoreCookie& c) { c.value = std::string(64, 'U'); }),  // another transaction
      with([](net::StoreCookie& c) { c.value = std::string(64, 't'); }),  // letter case counts
      with([](net::StoreCookie& c) { c.host_only = false; }),             // a domain cookie
      with([](net::StoreCookie& c) { c.domain = build::kSiteHost; }),     // set by another site
      with([](net::StoreCookie& c) { c.secure = false; }),
      with([](net::StoreCookie& c) { c.http_only = false; }),  // readable by the page's script
      with([](net::StoreCookie& c) { c.path = "/api"; }),
      [](const net::Url&) -> util::Result<std::vector<net::StoreCookie>> {
        return util::fail("社区登录Cookie暂不可用");
      },
      nullptr,
  };
  for (const auto& store : stores) {
    auto result = exchange_for(store, url(page), token, net::ProxySetting());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "网页登录事务无效");
  }
  EXPECT_TRUE(requests_to(sites, build::kRelayHost, "POST", "/commerce-sso/authorize").empty());
}

TEST_F(PageSignOn, ForumPageCompletesWithTheWindowsCookies) {
  sites.link_forum_user("alice@example.com");
  const ForumTransaction transaction = open_forum_transaction(forum_origin);
  std::vector<std::string> asked;
  // The store holds the forum's session cookie (set when the forum page opened the transaction) after
  // another cookie of the forum.
  const WebCookieReader reader = [&](const net::Url& address) -> util::Result<std::vector<net::StoreCookie>> {
    asked.push_back(address.href());
    return std::vector<net::StoreCookie>{cookie("locale", "zh"), transaction.session};
  };
  auto result = exchange(relay_origin + "/forum-sso/?state=" + transaction.state, reader);
  ASSERT_TRUE(result.ok()) << result.error();

  EXPECT_EQ(asked, (std::vector<std::string>{forum_origin + "/"}));
  EXPECT_EQ(result->target.href(), forum_origin + "/");
  const auto& handoff = std::get<CommunityHandoff>(*result->handoff);
  EXPECT_EQ(handoff.origin.href(), forum_origin + "/");
  EXPECT_EQ(handoff.payload, Json({{"loggedIn", true}}));
  // The callback's cookies replace the store's of the same name and stand last.
  ASSERT_TRUE(result->cookies);
  std::vector<std::string> names;
  for (const auto& c : *result->cookies) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"locale", "flarum_session", "flarum_remember"}));
  EXPECT_NE(result->cookies->at(1).value, transaction.session.value);

  // The authorisation carries the relay's Origin on this row too; the callback carries the store's
  // cookies in the store's order and nothing else of ours.
  const auto grants = requests_to(sites, build::kRelayHost, "POST", "/forum-sso/authorize");
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].header("Origin"), relay_origin);
  const auto callbacks = requests_to(sites, build::kForumHost, "GET", "/auth/tessera");
  ASSERT_EQ(callbacks.size(), 2u);
  EXPECT_EQ(callbacks[1].header("Cookie"), "locale=zh; flarum_session=" + transaction.session.value);
  EXPECT_FALSE(callbacks[1].header("Authorization"));
  EXPECT_FALSE(callbacks[1].header("Origin"));
}

// The store keeps cookies a browser would have refused for their name's prefix: they are neither sent
// to the forum nor set again, and the sign-on goes on without them.
TEST_F(PageSignOn, CookiesThatBreakTheirPrefixAreLeftOut) {
  sites.link_forum_user("alice@example.com");
  const ForumTransaction transaction = open_forum_transaction(forum_origin);
  net::StoreCookie domain_wide_host = cookie("__Host-a", "1");
  domain_wide_host.secure = true;
  domain_wide_host.host_only = false;
  const net::StoreCookie insecure = cookie("__secure-b", "2");
  auto result = exchange(relay_origin + "/forum-sso/?state=" + transaction.state,
                         store_of({domain_wide_host, cookie("locale", "zh"), insecure, transaction.session}));
  ASSERT_TRUE(result.ok()) << result.error();
  std::vector<std::string> names;
  for (const auto& c : *result->cookies) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"locale", "flarum_session", "flarum_remember"}));
  const auto callbacks = requests_to(sites, build::kForumHost, "GET", "/auth/tessera");
  ASSERT_EQ(callbacks.size(), 2u);
  EXPECT_EQ(callbacks[1].header("Cookie"), "locale=zh; flarum_session=" + transaction.session.value);
}

TEST_F(PageSignOn, AnEmptyCookieStoreStillSendsTheHeader) {
  const ForumTransaction transaction = open_forum_transaction(forum_origin);
  const WebCookieReader empty = [](const net::Url&) -> util::Result<std::vector<net::StoreCookie>> {
    return std::vector<net::StoreCookie>{};
  };
  auto result = exchange(relay_origin + "/forum-sso/?state=" + transaction.state, empty);
  ASSERT_FALSE(result.ok());
  // Without its session the forum refuses the callback, and redirects are never followed.
  EXPECT_EQ(result.error(), "统一登录未完成（HTTP 400），请稍后重试");
  EXPECT_EQ(requests_to(sites, build::kForumHost, "GET", "/auth/tessera").size(), 2u);
}

// The fake's HTTP library drops a header without a value, so the empty "Cookie" is looked for on the wire.
TEST(EmptyCookieHeader, IsOnTheWire) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  std::string head;
  std::thread server([&] {
    const int connection = ::accept(listener, nullptr, nullptr);
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(connection, buffer, sizeof buffer);
      if (n <= 0) break;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)::write(connection, answer.data(), answer.size());
    ::close(connection);
  });
  auto client = net::build_http_client(net::ProxySetting());
  ASSERT_TRUE(client.ok());
  net::HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/auth/tessera";
  request.headers = {{"Cookie", cookie_header_value({}).value()}};
  EXPECT_TRUE(client->send(request).ok());
  server.join();
  ::close(listener);
  EXPECT_NE(head.find("\r\nCookie:\r\n"), std::string::npos) << head;
}

TEST_F(PageSignOn, CookieStoreFailures) {
  const ForumTransaction transaction = open_forum_transaction(forum_origin);
  const std::string page = relay_origin + "/forum-sso/?state=" + transaction.state;
  for (const std::string& text : {std::string("社区登录Cookie暂不可用"), std::string("网页数据存储出错")}) {
    const WebCookieReader failing = [&](const net::Url&) -> util::Result<std::vector<net::StoreCookie>> {
      return util::fail(text);
    };
    auto result = exchange(page, failing);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), text);
  }
  // A cookie of the store that would end the header line is refused before anything is sent.
  const WebCookieReader broken = [](const net::Url&) -> util::Result<std::vector<net::StoreCookie>> {
    return std::vector<net::StoreCookie>{cookie("a", "1\n2")};
  };
  auto result = exchange(page, broken);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "社区Cookie无效");
  EXPECT_EQ(requests_to(sites, build::kForumHost, "GET", "/auth/tessera").size(), 1u);
}

TEST_F(PageSignOn, RelayAnswers) {
  using Answer = FakeAccounts::Answer;
  const std::string shop_state(64, 'T');
  const std::string shop_page = relay_origin + "/commerce-sso/?state=" + shop_state;
  const std::string forum_page = relay_origin + "/forum-sso/?state=" + std::string(32, 'a');
  struct Case {
    std::string page;
    std::string path;
    std::function<void(Answer&)> tamper;
    std::string message;
  };
  const std::vector<Case> cases = {
      // Each row reads only its own key.
      {shop_page, "/commerce-sso/authorize",
       [](Answer& a) {
         a.body["data"] = Json{{"redirect", a.body["data"]["redirect_url"]}};
       },
       "网页登录没有返回回调"},
      {forum_page, "/forum-sso/authorize",
       [](Answer& a) {
         a.body["data"] = Json{{"redirect_url", a.body["data"]["redirect"]}};
       },
       "网页登录没有返回回调"},
      {shop_page, "/commerce-sso/authorize",
       [](Answer& a) {
         a = {401, {{"code", "TOKEN_EXPIRED"}}};
       },
       "云栈登录已过期，请重新登录助手"},
      {forum_page, "/forum-sso/authorize", [](Answer& a) { a.body["code"] = 2; },
       "统一登录被拒绝，请检查账号或先关联已有账号"},
      {shop_page, "/commerce-sso/authorize",
       [](Answer& a) { a.body["data"]["redirect_url"] = a.body["data"]["redirect_url"].get<std::string>() + "#"; },
       "统一登录回调校验失败"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    accounts.tamper_next(c.path, c.tamper);
    auto result = exchange(c.page, c.page == shop_page ? store_of({shop_transaction_cookie(shop_state)}) : nullptr);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.message);
  }
  auto proxy = exchange(shop_page, store_of({shop_transaction_cookie(shop_state)}), "http://user:pw@127.0.0.1:3128");
  ASSERT_FALSE(proxy.ok());
  EXPECT_EQ(proxy.error(), "代理格式无效；请使用不含用户名密码的HTTP或SOCKS5代理");
}

TEST_F(PageSignOn, ForumCallbackRedirectIsNotFollowed) {
  const ForumTransaction transaction = open_forum_transaction(forum_origin);
  sites.tamper_next("forum.callback", [this](Reply& r) {
    r.status = 302;
    r.headers.emplace_back("Location", forum_origin + "/");
  });
  const WebCookieReader reader = [&](const net::Url&) -> util::Result<std::vector<net::StoreCookie>> {
    return std::vector<net::StoreCookie>{transaction.session};
  };
  auto result = exchange(relay_origin + "/forum-sso/?state=" + transaction.state, reader);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "统一登录未完成（HTTP 302），请稍后重试");
  EXPECT_EQ(sites.count("GET", "/"), 0u);
}

}  // namespace
}  // namespace tessera::testing
