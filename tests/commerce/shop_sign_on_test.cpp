// The shop sign-on against the fake shop and relay over TLS: the proof key, the transaction cookie, the
// hand-off the web window gets, and every failure text.
#include <sodium.h>

#include <array>
#include <chrono>
#include <functional>
#include <string>

#include "sign_on_fixture.h"
#include "support/proxies.h"
#include "tessera/commerce/shop_sign_on.h"
#include "tessera/net/http_client.h"

namespace tessera::testing {
using namespace tessera::commerce;

namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono;

// The "__Host-" prefix binds the transaction cookie to the shop's exact host; the start failures
// below expect any Domain attribute, a Path other than "/", or a missing Secure or HttpOnly on it
// to be refused as unsafe.
constexpr const char* kCookieName = "__Host-tessera_sso_state";

// Milliseconds since the Unix epoch, taken before and after a sign-on to bracket the times it
// derives from the clock.
std::int64_t now_ms() { return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count(); }

// True when every character is a letter, digit, '-' or '_', the unpadded URL-safe base64 alphabet;
// an empty text also passes.
bool is_url_safe(const std::string& text) {
  return text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
         std::string::npos;
}

// Checks proof_key_challenge against a fixed verifier and its known challenge, so the hashing and
// encoding are pinned independently of new_proof_key.
TEST(ProofKey, ChallengeOfTheRfc7636Example) {
  EXPECT_EQ(proof_key_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

// A 43-character unpadded base64url verifier carries 258 bits, so it decodes to exactly 32 bytes:
// two 16-byte version-4 UUIDs placed back to back.
TEST(ProofKey, VerifierFromTwoVersion4Uuids) {
  const ProofKey first = new_proof_key();
  const ProofKey second = new_proof_key();
  EXPECT_NE(first.verifier, second.verifier);
  for (const ProofKey& key : {first, second}) {
    SCOPED_TRACE(key.verifier);
    ASSERT_EQ(key.verifier.size(), 43u);
    ASSERT_EQ(key.challenge.size(), 43u);
    EXPECT_TRUE(is_url_safe(key.verifier));
    EXPECT_TRUE(is_url_safe(key.challenge));
    EXPECT_EQ(key.challenge, proof_key_challenge(key.verifier));
    std::array<unsigned char, 32> bytes{};
    std::size_t length = 0;
    ASSERT_EQ(sodium_base642bin(bytes.data(), bytes.size(), key.verifier.data(), key.verifier.size(), nullptr, &length,
                                nullptr, sodium_base64_VARIANT_URLSAFE_NO_PADDING),
              0);
    ASSERT_EQ(length, 32u);
    // Each UUID starts at byte 0 or 16; its byte 6 holds the version in the high nibble and its
    // byte 8 holds the variant in the top two bits.
    for (const std::size_t uuid : {0u, 16u}) {
      EXPECT_EQ(bytes[uuid + 6] >> 4, 4);     // version 4
      EXPECT_EQ(bytes[uuid + 8] >> 6, 0b10);  // RFC 4122 variant
    }
  }
}

// The intent's expiry is the given time plus 300000 ms: 1700000000123 + 300000 = 1700000300123,
// the epoch itself gives 300000, and a time before the epoch is refused.
TEST(ShopIntent, ExpiresFiveMinutesAfterNow) {
  const system_clock::time_point at{milliseconds(1700000000123)};
  auto intent = shop_sign_on_intent("v", at);
  ASSERT_TRUE(intent.ok());
  EXPECT_EQ(intent->dump(), R"({"flow":"login","verifier":"v","expiresAt":1700000300123})");
  EXPECT_EQ(shop_sign_on_intent("v", system_clock::time_point{})->at("expiresAt"), 300000u);
  auto before_1970 = shop_sign_on_intent("v", system_clock::time_point{milliseconds(-1)});
  ASSERT_FALSE(before_1970.ok());
  EXPECT_EQ(before_1970.error(), "系统时间无效");
}

// Every sign-on here uses the fixture's token and the shop's "/me/orders" page as the destination
// the hand-off carries.
class ShopSignOn : public SignOnTest {
 protected:
  util::Result<SignOnResult> sign_on(std::string_view proxy = "") {
    return shop_sign_on(net::ProxySetting(proxy), token, url(shop_origin + "/me/orders"));
  }

  void expect_failure(const std::string& message, std::string_view proxy = "") {
    auto result = sign_on(proxy);
    // The streamed message is only built when the assertion fails, that is when the result is ok,
    // so dereferencing it for the target is sound there.
    ASSERT_FALSE(result.ok()) << result->target.href();
    EXPECT_EQ(result.error(), message);
  }
};

TEST_F(ShopSignOn, OpensATransactionTheShopCanComplete) {
  const std::int64_t before = now_ms();
  auto result = sign_on();
  const std::int64_t after = now_ms();
  ASSERT_TRUE(result.ok()) << result.error();

  EXPECT_EQ(result->target.href(), shop_origin + "/");
  ASSERT_TRUE(result->cookies);
  ASSERT_EQ(result->cookies->size(), 1u);
  const net::StoreCookie& cookie = result->cookies->front();
  EXPECT_EQ(cookie.name, kCookieName);
  EXPECT_EQ(cookie.domain, build::kShopHost);  // filed under the shop's host, never a domain cookie
  EXPECT_TRUE(cookie.host_only);
  EXPECT_EQ(cookie.path, "/");
  EXPECT_TRUE(cookie.secure);
  EXPECT_TRUE(cookie.http_only);
  // The shop's Max-Age of 600 s, counted from the answer.
  ASSERT_TRUE(cookie.expires);
  // Expiry is in whole seconds: a start at 1700000000123 ms gives at least 1700000000 + 600, and
  // the upper bound allows one extra second for rounding up.
  EXPECT_GE(*cookie.expires, before / 1000 + 600);
  EXPECT_LE(*cookie.expires, after / 1000 + 600 + 1);
  EXPECT_EQ(cookie.same_site, net::SameSite::Lax);

  ASSERT_TRUE(result->handoff);
  const auto& handoff = std::get<ShopHandoff>(*result->handoff);
  EXPECT_EQ(handoff.state, cookie.value);
  EXPECT_EQ(handoff.state.size(), 64u);
  EXPECT_EQ(handoff.destination.href(), shop_origin + "/me/orders");
  EXPECT_EQ(handoff.callback.origin(), shop_origin);
  EXPECT_EQ(handoff.callback.pathname(), "/auth/tessera/callback");
  const Json& intent = handoff.intent;
  ASSERT_EQ(intent.size(), 3u);
  // ordered_json keeps insertion order, so this pins "flow" as the intent's first key, matching
  // the dump checked in ShopIntent.
  EXPECT_EQ(intent.begin().key(), "flow");
  EXPECT_EQ(intent["flow"], "login");
  const std::string verifier = intent["verifier"].get<std::string>();
  EXPECT_EQ(verifier.size(), 43u);
  const std::int64_t expires = intent["expiresAt"].get<std::int64_t>();
  // expiresAt is five minutes after the moment of signing on, so it must fall between before +
  // 300000 and after + 300000.
  EXPECT_GE(expires, before + 300000);
  EXPECT_LE(expires, after + 300000);

  // What was sent: the challenge of the verifier the window hands over, and the Origin of each party.
  const auto starts = requests_to(sites, build::kShopHost, "POST", "/api/v1/auth/tessera/start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].header("Origin"), shop_origin);
  EXPECT_FALSE(starts[0].header("Authorization"));
  // Only the challenge goes to the shop's start; the verifier itself leaves only inside the
  // hand-off's intent.
  EXPECT_EQ(Json::parse(starts[0].body), Json({{"code_challenge", proof_key_challenge(verifier)}}));
  const auto grants = requests_to(sites, build::kRelayHost, "POST", "/commerce-sso/authorize");
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].header("Origin"), relay_origin);
  EXPECT_EQ(grants[0].header("Authorization"), "Bearer " + token);
  EXPECT_EQ(Json::parse(grants[0].body), Json({{"state", handoff.state}}));

  // The shop finishes its own sign-in with the intent's verifier, the relay's code and the cookie, as its
  // callback page will in the web window: the proof key holds for a checker of its own.
  const auto pairs = net::parse_form_urlencoded(handoff.callback.query.value_or(""));
  std::string code;
  for (const auto& [name, value] : pairs) {
    if (name == "code") code = value;
  }
  auto client = net::build_http_client(net::ProxySetting());
  ASSERT_TRUE(client.ok());
  net::HttpRequest complete;
  complete.method = "POST";
  complete.url = shop_origin + "/api/v1/auth/tessera/complete";
  // This client has no cookie store, so the transaction cookie is written into the header by hand,
  // as the web window's store would send it.
  complete.headers = {{"Cookie", cookie.name + "=" + cookie.value}, {"Content-Type", "application/json"}};
  complete.body = Json{{"state", handoff.state}, {"code", code}, {"verifier", verifier}}.dump();
  auto completed = client->send(complete);
  ASSERT_TRUE(completed.ok());
  EXPECT_EQ(completed->status, 200) << completed->body;
  // The fake records the sign-in as an event, so the test waits for it rather than checking at
  // once.
  EXPECT_TRUE(sites.wait_for_event(
      [](const Json& e) { return e["kind"] == "shop-signed-in" && e["email"] == "alice@example.com"; }));
}

TEST_F(ShopSignOn, EachCallANewTransactionAndVerifier) {
  auto first = sign_on();
  auto second = sign_on();
  ASSERT_TRUE(first.ok() && second.ok());
  const auto& a = std::get<ShopHandoff>(*first->handoff);
  const auto& b = std::get<ShopHandoff>(*second->handoff);
  EXPECT_NE(a.state, b.state);
  EXPECT_NE(a.intent["verifier"], b.intent["verifier"]);
}

// The start answer as a test wants it: the body's state and the Set-Cookie values.
std::function<void(Reply&)> start_answer(const std::string& state, std::vector<std::string> set_cookies,
                                         int status = 200) {
  // Captures by value so the closure outlives this call; existing Set-Cookie headers are removed
  // first, so the reply carries exactly the given values, and none when the list is empty.
  return [=](Reply& reply) {
    reply.status = status;
    reply.body = Json{{"status_code", 0}, {"data", {{"state", state}}}}.dump();
    std::erase_if(reply.headers, [](const auto& h) { return h.first == "Set-Cookie"; });
    for (const auto& value : set_cookies) reply.headers.emplace_back("Set-Cookie", value);
  };
}

// A transaction cookie with every attribute the sign-on demands: Path=/, Secure, HttpOnly and no
// Domain.
std::string sound(const std::string& value) {
  return std::string(kCookieName) + "=" + value + "; Path=/; Secure; HttpOnly";
}

TEST_F(ShopSignOn, PassesOverSetCookieValuesThatAreNotTheTransaction) {
  const std::string state(64, 'Q');
  // Each list puts an unusable or unrelated Set-Cookie ahead of a sound one; the sign-on must skip
  // the first and take its state from the second.
  const std::vector<std::vector<std::string>> passing = {
      {std::string(kCookieName) + "=x\x01y; Path=/; Secure; HttpOnly", sound(state)},  // a control character
      {std::string(kCookieName) + "=\xC3\xA9; Domain=evil; Path=/", sound(state)},     // a byte above 0x7E
      {"garbage", sound(state)},                                                       // not a cookie
      {"other=1; Domain=elsewhere.example", sound(state)},                             // another name
  };
  for (const auto& set_cookies : passing) {
    SCOPED_TRACE(set_cookies.front());
    // tamper_next changes only the next start answer, so it is set again on each pass.
    sites.tamper_next("shop.start", start_answer(state, set_cookies));
    // The relay grants the fake's own transactions only by their form, so this state passes there too.
    auto result = sign_on();
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->cookies->front().value, state);
  }
}

TEST_F(ShopSignOn, StartFailures) {
  const std::string state(64, 'Q');
  constexpr const char* kUnsafe = "商城登录事务Cookie不安全";
  constexpr const char* kNone = "商城没有建立统一登录事务";
  constexpr const char* kInvalid = "商城登录事务无效";
  struct Case {
    const char* what;
    std::function<void(Reply&)> tamper;
    std::string message;
  };
  // Differs from state only by the case of its last letter, to show the body's state and the
  // cookie's value are compared exactly.
  const std::string lower = std::string(63, 'Q') + "q";
  const std::vector<Case> cases = {
      {"500 without the cookie",
       [](Reply& r) {
         // With the headers cleared no cookie arrives, and the failure is the missing transaction
         // rather than the status; the next row, keeping the cookie, reports the HTTP 500 itself.
         r.status = 500;
         r.headers.clear();
       },
       kNone},
      {"500 with the cookie", [](Reply& r) { r.status = 500; }, "统一登录未完成（HTTP 500），请稍后重试"},
      {"Domain on the first of two", start_answer(state, {sound(state) + "; Domain=" + build::kShopHost, sound(state)}),
       kUnsafe},
      {"Path=/shop", start_answer(state, {std::string(kCookieName) + "=" + state + "; Path=/shop; Secure; HttpOnly"}),
       kUnsafe},
      {"no Path", start_answer(state, {std::string(kCookieName) + "=" + state + "; Secure; HttpOnly"}), kUnsafe},
      {"no Secure", start_answer(state, {std::string(kCookieName) + "=" + state + "; Path=/; HttpOnly"}), kUnsafe},
      {"no HttpOnly", start_answer(state, {std::string(kCookieName) + "=" + state + "; Path=/; Secure"}), kUnsafe},
      {"another name only", start_answer(state, {"tessera_sso_state=" + state + "; Path=/; Secure; HttpOnly"}), kNone},
      {"no Set-Cookie", start_answer(state, {}), kNone},
      {"refused", [](Reply& r) { r.body = R"({"status_code":1,"message":"no"})"; },
       "商城统一登录被拒绝，请核对账号或先关联已有商城账号"},
      {"not JSON", [](Reply& r) { r.body = "<html>"; }, "统一登录返回格式无效"},
      {"too large", [](Reply& r) { r.body = std::string(kSignOnBodyCap + 1, ' '); }, "统一登录响应过大"},
      {"state of 63", start_answer(std::string(63, 'Q'), {sound(std::string(63, 'Q'))}), kInvalid},
      {"state of 65", start_answer(std::string(65, 'Q'), {sound(std::string(65, 'Q'))}), kInvalid},
      {"state with a dot", start_answer(std::string(63, 'Q') + ".", {sound(std::string(63, 'Q') + ".")}), kInvalid},
      {"state differs in case", start_answer(lower, {sound(state)}), kInvalid},
      {"no state", [](Reply& r) { r.body = R"({"status_code":0,"data":{}})"; }, kInvalid},
      {"state not a text", [](Reply& r) { r.body = R"({"status_code":0,"data":{"state":1}})"; }, kInvalid},
      {"data an array", [](Reply& r) { r.body = R"({"status_code":0,"data":[]})"; }, kInvalid},
  };
  // Each case also runs the fixture's relay, but the check after the loop proves no start failure
  // got as far as the authorisation.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sites.tamper_next("shop.start", c.tamper);
    expect_failure(c.message);
  }
  // None of them reached the relay.
  EXPECT_TRUE(requests_to(sites, build::kRelayHost, "POST", "/commerce-sso/authorize").empty());
}

TEST_F(ShopSignOn, AuthorisationFailures) {
  using Answer = FakeAccounts::Answer;
  constexpr const char* kRefused = "统一登录回调校验失败";
  // Builds a tamper that replaces the relay answer's whole "data" member with d, copied into the
  // closure.
  const auto data = [](Json d) { return [d](Answer& a) { a.body["data"] = d; }; };
  struct Case {
    const char* what;
    std::function<void(Answer&)> tamper;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"401",
       [](Answer& a) {
         a = {401, {{"code", "TOKEN_REVOKED"}, {"message", "x"}}};
       },
       "云栈登录已过期，请重新登录助手"},
      {"403",
       [](Answer& a) {
         a = {403, {{"code", 403}, {"message", "x"}}};
       },
       "此账号暂时无法统一登录；已有商城或社区账号请先在网站关联"},
      {"429",
       [](Answer& a) {
         a = {429, {{"error", "rate limit exceeded"}}};
       },
       "登录操作过于频繁，请稍后重试"},
      {"refused", [](Answer& a) { a.body["code"] = 1; }, "统一登录被拒绝，请检查账号或先关联已有账号"},
      {"no redirect_url", data(Json{{"redirect", "x"}}), "商城没有返回登录入口"},
      {"redirect_url a number", data(Json{{"redirect_url", 1}}), "商城没有返回登录入口"},
      {"data a text", data("https://x"), "商城没有返回登录入口"},
      {"callback not an address", data(Json{{"redirect_url", "/auth/tessera/callback"}}), "统一登录回调无效"},
      {"callback on the forum",
       [this](Answer& a) {
         // Keeps the callback's path and query but swaps the shop's origin for the forum's; this
         // relies on the untouched redirect starting with shop_origin.
         std::string r = a.body["data"]["redirect_url"];
         a.body["data"]["redirect_url"] = forum_origin + r.substr(shop_origin.size());
       },
       kRefused},
      {"callback without flow",
       [](Answer& a) {
         std::string r = a.body["data"]["redirect_url"];
         // Cuts the callback at "&flow="; if that text were absent, find gives npos and substr
         // would keep the whole address.
         a.body["data"]["redirect_url"] = r.substr(0, r.find("&flow="));
       },
       kRefused},
      {"callback of another state",
       [](Answer& a) {
         std::string r = a.body["data"]["redirect_url"];
         // Overwrites the first character of the state value with '~', so the callback names a
         // state other than the one the shop opened.
         a.body["data"]["redirect_url"] = r.replace(r.find("state=") + 6, 1, "~");
       },
       kRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    accounts.tamper_next("/commerce-sso/authorize", c.tamper);
    expect_failure(c.message);
  }
  // A token the relay never issued is refused there.
  token = "eyJ.unknown.1";
  expect_failure("云栈登录已过期，请重新登录助手");
}

TEST_F(ShopSignOn, ATokenThatWouldEndTheHeaderIsNeverSent) {
  // A token carrying CR LF is rejected before any request is built, with the same text as an
  // expired token, and the relay never sees it.
  token = "eyJ.abc\r\nX-Injected: 1";
  expect_failure("云栈登录已过期，请重新登录助手");
  EXPECT_TRUE(requests_to(sites, build::kRelayHost, "POST", "/commerce-sso/authorize").empty());
}

TEST_F(ShopSignOn, ProxyAndConnection) {
  // A scheme other than http or socks5, an address that is not a proxy, and a port nobody listens
  // on each fail before anything reaches the sites.
  expect_failure("代理格式无效；请使用不含用户名密码的HTTP或SOCKS5代理", "ftp://127.0.0.1:21");
  expect_failure("代理格式应为http://地址:端口或socks5://地址:端口", "not a proxy");
  expect_failure("连接失败，请检查网络、系统证书或代理", "http://127.0.0.1:" + std::to_string(unused_port()));
  EXPECT_EQ(sites.total_count(), 1u);  // the sign-in of the fixture only
}

}  // namespace
}  // namespace tessera::testing
