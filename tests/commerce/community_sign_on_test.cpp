// The community sign-on against the fake forum (Flarum's shapes) and relay over TLS: the transaction
// redirect, the forum's cookies and their merge, the callback page, and every failure text.
#include <functional>
#include <string>

#include "sign_on_fixture.h"
#include "support/proxies.h"
#include "tessera/commerce/community_sign_on.h"
#include "tessera/net/http_client.h"

namespace tessera::testing {
using namespace tessera::commerce;

namespace {

using Json = nlohmann::ordered_json;

// Returns the first header whose name matches exactly, case-sensitively, or an empty string if
// there is none.
std::string header_of(const Reply& reply, const std::string& name) {
  for (const auto& [key, value] : reply.headers) {
    if (key == name) return value;
  }
  return {};
}

// Removes every header of that name, then appends one if a value is given; nullopt only deletes.
void set_header(Reply& reply, const std::string& name, const std::optional<std::string>& value) {
  std::erase_if(reply.headers, [&](const auto& h) { return h.first == name; });
  if (value) reply.headers.emplace_back(name, *value);
}

// The forum's transaction state in its redirect.
std::string state_of(const Reply& reply) {
  const std::string location = header_of(reply, "Location");
  // Takes everything after the first "state="; the 6 is that marker's length.
  return location.substr(location.find("state=") + 6);
}

class CommunitySignOn : public SignOnTest {
 protected:
  // Signs on with the fixture's token at the forum's root address; an empty proxy string means a
  // direct connection.
  util::Result<SignOnResult> sign_on(std::string_view proxy = "") {
    return community_sign_on(net::ProxySetting(proxy), token, entry());
  }
  net::Url entry() const { return url(forum_origin + "/"); }

  // On an unexpected success, the message shows where the sign-on would have gone.
  void expect_failure(const std::string& message) {
    auto result = sign_on();
    ASSERT_FALSE(result.ok()) << result->target.href();
    EXPECT_EQ(result.error(), message);
  }
};

std::vector<std::string> names(const std::vector<net::StoreCookie>& cookies) {
  std::vector<std::string> out;
  for (const auto& c : cookies) out.push_back(c.name);
  return out;
}

TEST_F(CommunitySignOn, ALinkedAccountOpensTheForumSignedIn) {
  sites.link_forum_user("alice@example.com");
  // The forum's start answer sets a second cookie beside its session.
  sites.tamper_next("forum.start", [](Reply& r) { r.headers.emplace_back("Set-Cookie", "locale=zh; Path=/; Secure"); });
  auto result = sign_on();
  ASSERT_TRUE(result.ok()) << result.error();

  EXPECT_EQ(result->target.href(), forum_origin + "/");
  ASSERT_TRUE(result->handoff);
  const auto& handoff = std::get<CommunityHandoff>(*result->handoff);
  EXPECT_EQ(handoff.origin.href(), forum_origin + "/");
  EXPECT_EQ(handoff.payload, Json({{"loggedIn", true}}));

  // The start's cookie the callback did not set keeps its place; the callback's follow in its order.
  ASSERT_TRUE(result->cookies);
  // Order matters: locale comes from the start answer and the callback did not replace it, so it
  // keeps first place. The callback's two cookies follow in the order it set them.
  EXPECT_EQ(names(*result->cookies), (std::vector<std::string>{"locale", "flarum_session", "flarum_remember"}));
  for (const auto& cookie : *result->cookies) EXPECT_EQ(cookie.domain, build::kForumHost);

  const auto forum = requests_to(sites, build::kForumHost, "GET", "/auth/tessera");
  ASSERT_EQ(forum.size(), 2u);
  EXPECT_FALSE(forum[0].header("Cookie"));
  // The callback request carried both start cookies, in order; the signed-in forum began a new session.
  const std::string start_cookie = forum[1].header("Cookie").value_or("");
  ASSERT_TRUE(start_cookie.starts_with("flarum_session=")) << start_cookie;
  ASSERT_TRUE(start_cookie.ends_with("; locale=zh")) << start_cookie;
  // 15 is the length of "flarum_session="; the substring runs up to the first ';'.
  const std::string start_session = start_cookie.substr(15, start_cookie.find(';') - 15);
  EXPECT_EQ(start_session.size(), 40u);
  // The second cookie is the callback's session, which must differ from the start's, showing that
  // sign-in began a new session.
  EXPECT_NE(result->cookies->at(1).value, start_session);
  EXPECT_FALSE(forum[1].header("Authorization"));
  EXPECT_FALSE(forum[1].header("Origin"));

  const auto grants = requests_to(sites, build::kRelayHost, "POST", "/forum-sso/authorize");
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_FALSE(grants[0].header("Origin"));  // unlike the shop's
  EXPECT_EQ(grants[0].header("Authorization"), "Bearer " + token);
  // The transaction state relayed to the authorise call is 32 characters long.
  EXPECT_EQ(Json::parse(grants[0].body)["state"].get<std::string>().size(), 32u);

  // With these cookies the forum knows the account.
  std::string cookie_header;
  // Joins the returned cookies as one Cookie header in "name=value; name=value" form.
  for (const auto& c : *result->cookies) cookie_header += (cookie_header.empty() ? "" : "; ") + c.name + "=" + c.value;
  auto client = net::build_http_client(net::ProxySetting());
  ASSERT_TRUE(client.ok());
  net::HttpRequest page;
  page.url = forum_origin + "/";
  page.headers = {{"Cookie", cookie_header}};
  ASSERT_TRUE(client->send(page).ok());
  EXPECT_TRUE(sites.wait_for_event([](const Json& e) {
    return e["kind"] == "forum-page" && e["signed_in"] == true && e["email"] == "alice@example.com";
  }));
}

// With no linked forum user, the payload carries a 40-character sign-up token and the fields
// given; only the session cookie is returned.
TEST_F(CommunitySignOn, AnAccountTheForumDoesNotKnowGetsItsSignUpToken) {
  auto result = sign_on();
  ASSERT_TRUE(result.ok()) << result.error();
  const Json& payload = std::get<CommunityHandoff>(*result->handoff).payload;
  EXPECT_EQ(payload["email"], "alice@example.com");
  EXPECT_EQ(payload["token"].get<std::string>().size(), 40u);
  EXPECT_EQ(payload["provided"], Json::array({"email", "username"}));
  EXPECT_EQ(names(*result->cookies), (std::vector<std::string>{"flarum_session"}));
}

TEST_F(CommunitySignOn, StartAnswersThatPass) {
  struct Case {
    const char* what;
    std::function<void(Reply&)> tamper;
  };
  // Statuses at both ends of the 300 range, a trailing '&' after the state, and a Domain with two
  // leading dots are all accepted.
  const std::vector<Case> cases = {
      {"300", [](Reply& r) { r.status = 300; }},
      {"399", [](Reply& r) { r.status = 399; }},
      {"a lone ampersand after the state", [](Reply& r) { set_header(r, "Location", header_of(r, "Location") + "&"); }},
      {"a cookie Domain with two leading dots",
       [](Reply& r) { r.headers.emplace_back("Set-Cookie", std::string("x=1; Domain=..") + build::kForumHost); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sites.tamper_next("forum.start", c.tamper);
    auto result = sign_on();
    EXPECT_TRUE(result.ok()) << result.error();
  }
}

TEST_F(CommunitySignOn, StartFailures) {
  constexpr const char* kInvalid = "社区登录事务无效";
  constexpr const char* kRefused = "社区登录事务校验失败";
  const std::string relay = relay_origin;
  const std::string relay_host = build::kRelayHost;
  // Builds the Location from the real state, so each case changes one aspect of an otherwise valid
  // redirect.
  const auto location = [](std::function<std::string(const std::string& state)> make) {
    return [make](Reply& r) { set_header(r, "Location", make(state_of(r))); };
  };
  struct Case {
    const char* what;
    std::function<void(Reply&)> tamper;
    std::string message;
  };
  // Malformed or missing redirects give kInvalid. Well-formed redirects give kRefused when they
  // miss the relay's exact https origin and path, or carry anything but a single state. They are
  // also refused when the state is not 32 characters from its expected set: 31 characters, 129
  // characters, or a 'g' all fail. Status and cookie faults each have their own text.
  const std::vector<Case> cases = {
      {"200", [](Reply& r) { r.status = 200; }, "社区统一登录入口不可用"},
      {"400", [](Reply& r) { r.status = 400; }, "社区统一登录入口不可用"},
      {"no Location", [](Reply& r) { set_header(r, "Location", std::nullopt); }, kInvalid},
      {"relative", location([](const std::string& s) { return "/forum-sso/?state=" + s; }), kInvalid},
      {"not printable", location([=](const std::string& s) { return relay + "/forum-sso/?state=" + s + "\xC3\xA9"; }),
       kInvalid},
      {"not an address", location([](const std::string&) { return std::string("https://[::1/"); }), kInvalid},
      {"another port",
       location([=](const std::string& s) { return "https://" + relay_host + ":8443/forum-sso/?state=" + s; }),
       kRefused},
      {"http", location([=](const std::string& s) { return "http://" + relay_host + "/forum-sso/?state=" + s; }),
       kRefused},
      {"the forum itself", location([this](const std::string& s) { return forum_origin + "/forum-sso/?state=" + s; }),
       kRefused},
      {"no closing slash", location([=](const std::string& s) { return relay + "/forum-sso?state=" + s; }), kRefused},
      {"a trailing #", location([=](const std::string& s) { return relay + "/forum-sso/?state=" + s + "#"; }),
       kRefused},
      {"a second pair", location([=](const std::string& s) { return relay + "/forum-sso/?state=" + s + "&x=1"; }),
       kRefused},
      {"state twice", location([=](const std::string& s) { return relay + "/forum-sso/?state=" + s + "&state=" + s; }),
       kRefused},
      {"no query", location([=](const std::string&) { return relay + "/forum-sso/"; }), kRefused},
      {"31 digits", location([=](const std::string& s) { return relay + "/forum-sso/?state=" + s.substr(1); }),
       kRefused},
      {"129 digits", location([=](const std::string&) { return relay + "/forum-sso/?state=" + std::string(129, 'a'); }),
       kRefused},
      {"a g", location([=](const std::string& s) { return relay + "/forum-sso/?state=g" + s.substr(1); }), kRefused},
      {"no cookie", [](Reply& r) { set_header(r, "Set-Cookie", std::nullopt); }, "社区没有建立登录事务Cookie"},
      {"a cookie of another host", [](Reply& r) { r.headers.emplace_back("Set-Cookie", "x=1; Domain=example.com"); },
       "社区Cookie来源无效"},
      {"a cookie that is none", [](Reply& r) { r.headers.emplace_back("Set-Cookie", "x"); }, "社区Cookie无效"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sites.tamper_next("forum.start", c.tamper);
    expect_failure(c.message);
  }
  // Checked after every case: no start failure ever reaches the relay's authorise endpoint.
  EXPECT_TRUE(requests_to(sites, build::kRelayHost, "POST", "/forum-sso/authorize").empty());
}

// Relay answers are altered through the accounts' tamper hook, and the forum's callback through
// the sites' hook; a null function leaves that side untouched.
TEST_F(CommunitySignOn, AuthorisationAndCallbackFailures) {
  using Answer = FakeAccounts::Answer;
  struct Case {
    const char* what;
    std::function<void(Answer&)> relay;
    std::function<void(Reply&)> callback;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"relay 401",
       [](Answer& a) {
         a = {401, {{"code", "INVALID_TOKEN"}}};
       },
       nullptr, "云栈登录已过期，请重新登录助手"},
      {"relay refuses", [](Answer& a) { a.body["code"] = 7; }, nullptr, "统一登录被拒绝，请检查账号或先关联已有账号"},
      {"no redirect",
       [](Answer& a) {
         a.body["data"] = Json{{"redirect_url", "x"}};
       },
       nullptr, "社区没有返回登录入口"},
      {"no data", [](Answer& a) { a.body.erase("data"); }, nullptr, "社区没有返回登录入口"},
      {"redirect with flow",
       [](Answer& a) { a.body["data"]["redirect"] = a.body["data"]["redirect"].get<std::string>() + "&flow=login"; },
       nullptr, "统一登录回调校验失败"},
      {"redirect to the shop's callback path",
       [](Answer& a) {
         std::string r = a.body["data"]["redirect"];
         // 13 is the length of "/auth/tessera", so the path is lengthened to the callback path
         // while the query stays.
         a.body["data"]["redirect"] = r.replace(r.find("/auth/tessera"), 13, "/auth/tessera/callback");
       },
       nullptr, "统一登录回调校验失败"},
      {"callback 500 with sound cookies", nullptr, [](Reply& r) { r.status = 500; },
       "统一登录未完成（HTTP 500），请稍后重试"},
      {"callback 302", nullptr, [](Reply& r) { r.status = 302; }, "统一登录未完成（HTTP 302），请稍后重试"},
      {"callback 500 with a foreign cookie", nullptr,
       [](Reply& r) {
         // The foreign cookie is reported instead of the status, so cookie origins are judged
         // before the callback's status.
         r.status = 500;
         r.headers.emplace_back("Set-Cookie", "x=1; Domain=example.com");
       },
       "社区Cookie来源无效"},
      {"callback page of another form", nullptr, [](Reply& r) { r.body = "<html>" + r.body; },
       "社区回调不兼容，请稍后重试或检查已有社区账号关联"},
      {"callback result refused", nullptr,
       [](Reply& r) {
         r.body = R"(<script>window.close(); window.opener.app.authenticationComplete({"loggedIn":false});</script>)";
       },
       "社区登录结果不兼容"},
      {"callback too large", nullptr, [](Reply& r) { r.body += std::string(kSignOnBodyCap, ' '); }, "统一登录响应过大"},
  };
  // Each case arms only the hooks it sets, so earlier cases do not leak into later ones.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.relay) accounts.tamper_next("/forum-sso/authorize", c.relay);
    if (c.callback) sites.tamper_next("forum.callback", c.callback);
    expect_failure(c.message);
  }
}

TEST_F(CommunitySignOn, ProxyAndConnection) {
  // A SOCKS4 proxy is refused as a format error, before any connection is made.
  auto refused = sign_on("socks4://127.0.0.1:1080");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "代理格式无效；请使用不含用户名密码的HTTP或SOCKS5代理");
  // A SOCKS5 proxy on an unused port fails at connection time and gets the generic connection
  // text.
  auto dead = sign_on("socks5://127.0.0.1:" + std::to_string(unused_port()));
  ASSERT_FALSE(dead.ok());
  EXPECT_EQ(dead.error(), "连接失败，请检查网络、系统证书或代理");
}

// Calls the callback step directly with a cookie value holding a line break and a further header.
TEST_F(CommunitySignOn, TheCallbackAloneRefusesCookiesThatWouldEndItsHeader) {
  net::StoreCookie bad;
  bad.name = "flarum_session";
  bad.value = "a\r\nX-Injected: 1";
  auto result = fetch_community_callback(
      net::ProxySetting(),
      url(forum_origin + "/auth/tessera?state=" + std::string(32, 'a') + "&code=" + std::string(32, 'c')), {bad});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "社区Cookie无效");
  // The refusal happens before sending: the forum never sees a callback request.
  EXPECT_TRUE(requests_to(sites, build::kForumHost, "GET", "/auth/tessera").empty());
}

}  // namespace
}  // namespace tessera::testing
