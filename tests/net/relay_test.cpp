// Relay calls end to end: the built-in relay origin reaches a loopback fake relay through the test
// build's seams, and every outcome is read the way the page will see it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/fake_relay.h"
#include "support/proxies.h"
#include "tessera/build_config.h"
#include "tessera/net/relay.h"

namespace tessera::net {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using testing::FakeRelay;
using testing::Reply;
using Clock = std::chrono::steady_clock;

constexpr const char* kSignInLost = "登录已失效或账号密码不正确，请重新登录";
constexpr const char* kForbidden = "当前账号、密钥或验证方式没有访问权限，请在网站核对";
constexpr const char* kTooMany = "请求过于频繁，请稍后再试";
constexpr const char* kMalformed = "服务返回格式不正确";
constexpr const char* kRefused = "服务拒绝此操作，请核对账号、验证码、额度或兑换码后重试";
constexpr const char* kTimeoutText = "请求超时，请检查网络或代理";
constexpr const char* kConnectText = "连接失败，请检查网络、系统证书或代理";

std::string unavailable(int status) { return "服务暂时不可用（HTTP " + std::to_string(status) + "），请稍后再试"; }

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

ServiceResult get(std::string_view path, std::string_view proxy = "") {
  return service_request("GET", path, std::nullopt, ProxySetting(proxy), std::nullopt);
}

// What a case expects: a value, or a message with its auth_lost flag.
struct Expected {
  std::optional<Json> value;
  std::string message;
  bool auth_lost = false;
};

Expected value(Json v) { return {std::move(v), {}, false}; }
Expected failure(std::string message, bool auth_lost = false) { return {std::nullopt, std::move(message), auth_lost}; }

void expect_outcome(const ServiceResult& result, const Expected& expected) {
  if (expected.value) {
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(result.value(), *expected.value);
    EXPECT_EQ(result.value().dump(), expected.value->dump());  // key order kept
  } else {
    ASSERT_FALSE(result.ok()) << result.value().dump();
    EXPECT_EQ(result.error().message, expected.message);
    EXPECT_EQ(result.error().auth_lost, expected.auth_lost);
  }
}

TEST(ApiOrigin, IsTheRelayHostOverHttps) {
  EXPECT_EQ(api_origin(), std::string("https://") + build::kRelayHost);
  EXPECT_FALSE(api_origin().ends_with("/"));
}

TEST(ServiceRequest, SendsTheCallAsTheRelayExpectsIt) {
  FakeRelay relay;
  relay.set("POST", "/api/v1/keys", FakeRelay::ok(Json{{"id", 7}}));
  relay.set("GET", "/api/v1/keys", FakeRelay::ok(Json{{"items", Json::array()}}));

  const Json body = {{"name", "助手"}, {"group_id", 3}};
  ASSERT_TRUE(service_request("POST", "/api/v1/keys", body, ProxySetting(), std::string("tok-1")).ok());
  ASSERT_TRUE(
      service_request("GET", "/api/v1/keys?page=1&page_size=100", std::nullopt, ProxySetting(" "), std::nullopt).ok());

  const auto posted = relay.requests("POST", "/api/v1/keys");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].body, R"({"name":"助手","group_id":3})");
  EXPECT_EQ(posted[0].header("Content-Type"), "application/json");
  EXPECT_EQ(posted[0].header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(posted[0].header("Accept-Language"), "zh-CN");
  EXPECT_EQ(posted[0].header("User-Agent"), "KovoAssistant/1");

  const auto listed = relay.requests("GET", "/api/v1/keys");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].target, "/api/v1/keys?page=1&page_size=100");
  EXPECT_FALSE(listed[0].header("Authorization"));
  EXPECT_FALSE(listed[0].header("Content-Type"));
  EXPECT_TRUE(listed[0].body.empty());
  EXPECT_EQ(listed[0].header("Accept-Language"), "zh-CN");
}

// Every status and envelope the relay may send, and what the caller gets.
// A key list whose one key has a name nested `depth` arrays deep.
std::string key_named_deep(std::size_t depth) {
  return R"({"code":0,"data":{"items":[{"id":1,"name":)" + std::string(depth, '[') + std::string(depth, ']') +
         R"(,"status":"active","key":"sk-1"}],"total":1}})";
}

// A relay answer of exactly `size` bytes carrying data "ok", padded with JSON white space.
std::string answer_of_size(std::size_t size) {
  std::string body = R"({"code":0,"data":"ok"})";
  return body + std::string(size - body.size(), ' ');
}

TEST(ServiceRequest, MapsStatusesAndEnvelopes) {
  FakeRelay relay;
  struct Case {
    const char* what;
    Reply reply;
    Expected expected;
  };
  const std::vector<Case> cases = {
      {"success with data", FakeRelay::ok(Json{{"id", 1}, {"b", 2}, {"a", 3}}),
       value(Json{{"id", 1}, {"b", 2}, {"a", 3}})},
      {"success without data", FakeRelay::ok(), value(nullptr)},
      {"code 0 with data null", Reply::json(200, R"({"code":0,"data":null})"), value(nullptr)},
      {"data of any type", Reply::json(200, R"({"code":0,"data":[1,"x"]})"), value(Json::array({1, "x"}))},
      {"no code: the whole object", Reply::json(200, R"({"user":{}})"), value(Json{{"user", Json::object()}})},
      {"201 counts as success", Reply::json(201, R"({"code":0,"data":"made"})"), value("made")},
      {"code 0.0", Reply::json(200, R"({"code":0.0,"data":1})"), failure(kRefused)},
      {"code -0", Reply::json(200, R"({"code":-0,"data":1})"), failure(kRefused)},
      {"code 0e0", Reply::json(200, R"({"code":0e0})"), failure(kRefused)},
      {"code \"0\"", Reply::json(200, R"({"code":"0"})"), failure(kRefused)},
      {"code 1", Reply::json(200, R"({"code":1})"), failure(kRefused)},
      {"code false", Reply::json(200, R"({"code":false})"), failure(kRefused)},
      {"code null", Reply::json(200, R"({"code":null})"), failure(kRefused)},
      {"code array", Reply::json(200, R"({"code":[]})"), failure(kRefused)},
      {"code 1 with a lost-sign-in reason", Reply::json(200, R"({"code":1,"reason":"SESSION_BINDING_MISMATCH"})"),
       failure(kRefused, true)},
      {"text code that means a lost sign-in", Reply::json(200, R"({"code":"REFRESH_TOKEN_EXPIRED"})"),
       failure(kRefused, true)},
      {"body []", Reply::json(200, "[]"), failure(kMalformed)},
      {"body \"ok\"", Reply::json(200, R"("ok")"), failure(kMalformed)},
      {"body not JSON", Reply::text(200, "<html>hello</html>"), failure(kMalformed)},
      {"204 without a body", Reply::text(204, ""), failure(kMalformed)},
      {"401 with a body", FakeRelay::error(401, "invalid email or password", "INVALID_CREDENTIALS"),
       failure(kSignInLost, true)},
      {"401 from the token check", FakeRelay::token_error("TOKEN_EXPIRED"), failure(kSignInLost, true)},
      {"401 without a body", Reply::text(401, ""), failure(kSignInLost, true)},
      {"403 plain", FakeRelay::error(403, "forbidden", "USER_NOT_ACTIVE"), failure(kForbidden, true)},
      {"403 with code TOKEN_REVOKED", Reply::json(403, R"({"code":"TOKEN_REVOKED"})"), failure(kForbidden, true)},
      {"403: a text reason wins over code", Reply::json(403, R"({"reason":"SOMETHING_ELSE","code":"TOKEN_REVOKED"})"),
       failure(kForbidden, false)},
      {"403: a null reason falls back to code", Reply::json(403, R"({"reason":null,"code":"USER_INACTIVE"})"),
       failure(kForbidden, true)},
      {"403: other letter case", Reply::json(403, R"({"reason":"token_revoked"})"), failure(kForbidden, false)},
      {"403: surrounding blanks", Reply::json(403, R"({"reason":" TOKEN_REVOKED"})"), failure(kForbidden, false)},
      {"429 from the rate limiter", FakeRelay::rate_limited(30), failure(kTooMany)},
      {"429 with a lost-sign-in reason", Reply::json(429, R"({"reason":"TOKEN_REVOKED"})"), failure(kTooMany, false)},
      {"502 plain text", Reply::text(502, "Bad Gateway"), failure(unavailable(502))},
      {"503 with a lost-sign-in reason", FakeRelay::error(503, "unavailable", "USER_NOT_FOUND"),
       failure(unavailable(503), true)},
      {"500 with a reason not in the list", FakeRelay::error(500, "x", "INTERNAL"), failure(unavailable(500))},
      // The relay refusing the request itself, in its envelope with a reason: a refused operation.
      {"404 with a reason", FakeRelay::error(404, "not found", "REDEEM_CODE_NOT_FOUND"), failure(kRefused)},
      {"409 with a reason", FakeRelay::error(409, "used", "REDEEM_CODE_USED"), failure(kRefused)},
      {"400 with a lost-sign-in reason", FakeRelay::error(400, "x", "USER_NOT_FOUND"), failure(kRefused, true)},
      // Anything else outside 2xx is no refusal the user can act on.
      {"400 without a reason", FakeRelay::error(400, "Invalid request: name is required"), failure(unavailable(400))},
      {"400 with an empty reason", Reply::json(400, R"({"code":400,"message":"x","reason":""})"),
       failure(unavailable(400))},
      {"400 with a reason that is no text", Reply::json(400, R"({"code":400,"message":"x","reason":7})"),
       failure(unavailable(400))},
      {"400 whose code is another status", Reply::json(400, R"({"code":404,"message":"x","reason":"R"})"),
       failure(unavailable(400))},
      {"400 whose code is a float", Reply::json(400, R"({"code":400.0,"message":"x","reason":"R"})"),
       failure(unavailable(400))},
      {"400 whose code is a text", Reply::json(400, R"({"code":"400","message":"x","reason":"R"})"),
       failure(unavailable(400))},
      {"400 without a message", Reply::json(400, R"({"code":400,"reason":"R"})"), failure(unavailable(400))},
      {"408 with a reason", FakeRelay::error(408, "timeout", "REQUEST_TIMEOUT"), failure(unavailable(408))},
      {"404 of the router", Reply::text(404, "404 page not found"), failure(unavailable(404))},
      {"302 is not followed", Reply{.status = 302, .headers = {{"Location", "/api/v1/elsewhere"}}},
       failure(unavailable(302))},
      // Answers are read up to 1 MiB and nested at most 64 deep; past that they count as no JSON at all.
      {"exactly 1 MiB", Reply::json(200, answer_of_size(1 << 20)), value("ok")},
      {"one byte over 1 MiB", Reply::json(200, answer_of_size((1 << 20) + 1)), failure(kMalformed)},
      {"403 over 1 MiB", Reply::json(403, R"({"reason":"TOKEN_REVOKED"})" + std::string(1 << 20, ' ')),
       failure(kForbidden, false)},
      {"nested 64 deep", Reply::json(200, key_named_deep(60)), value(Json::parse(key_named_deep(60))["data"])},
      {"a key's name nested 100,000 deep", Reply::json(200, key_named_deep(100000)), failure(kMalformed)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    relay.push("GET", "/api/v1/probe", c.reply);
    expect_outcome(get("/api/v1/probe"), c.expected);
  }
  EXPECT_EQ(relay.count("GET", "/api/v1/elsewhere"), 0u);
}

TEST(PublicRequest, RewordsALostAuthorisationByPath) {
  FakeRelay relay;
  const char* model_key = "当前模型密钥不可用，请刷新密钥或在后台核对";
  const char* credentials = "账号密码或验证码不正确，请核对后重试";
  struct Case {
    std::string path;
    Reply reply;
    Expected expected;
  };
  const std::vector<Case> cases = {
      {"/v1/models", Reply::json(401, R"({"code":"INVALID_API_KEY","message":"x"})"), failure(model_key, true)},
      {"/v1/models?client_version=0.162.1", FakeRelay::token_error("API_KEY_DISABLED"), failure(model_key, true)},
      // A disabled account's right password or code: the account is refused, not what was typed.
      {"/api/v1/auth/login", FakeRelay::error(403, "user is not active", "USER_NOT_ACTIVE"), failure(kForbidden, true)},
      {"/api/v1/auth/login/2fa", FakeRelay::error(403, "user is not active", "USER_NOT_ACTIVE"),
       failure(kForbidden, true)},
      {"/api/v1/auth/login", FakeRelay::error(401, "invalid email or password", "INVALID_CREDENTIALS"),
       failure(credentials, true)},
      {"/api/v1/auth/login/2fa", FakeRelay::error(401, "bad code", "INVALID_TOTP"), failure(credentials, true)},
      {"/api/v1/auth/login/2fa", FakeRelay::error(400, "invalid totp code", "TOTP_INVALID_CODE"), failure(credentials)},
      {"/api/v1/auth/login", FakeRelay::error(400, "Invalid request: email"), failure(credentials)},
      {"/api/v1/auth/login/2fa", FakeRelay::error(400, "Invalid or expired 2FA session"), failure(credentials)},
      {"/api/v1/auth/login", FakeRelay::error(404, "user not found", "USER_NOT_FOUND"), failure(credentials, true)},
      {"/api/v1/auth/login", FakeRelay::error(408, "timeout", "REQUEST_TIMEOUT"), failure(unavailable(408))},
      {"/api/v1/auth/login", Reply::text(404, "404 page not found"), failure(unavailable(404))},
      {"/api/v1/auth/login/2fa", FakeRelay::error(500, "internal"), failure(unavailable(500))},
      {"/api/v1/auth/login/2fa", FakeRelay::error(429, "too many", "TOTP_TOO_MANY_ATTEMPTS"), failure(kTooMany)},
      {"/v1/models", FakeRelay::error(400, "bad", "MODEL_INVALID"), failure(kRefused)},
      {"/api/v1/auth/refresh", FakeRelay::error(400, "Invalid request: refresh_token is required"),
       failure(unavailable(400))},
      {"/api/v1/auth/login", FakeRelay::rate_limited(), failure(kTooMany)},
      {"/api/v1/auth/login", FakeRelay::error(403, "no", "FORBIDDEN"), failure(kForbidden)},
      {"/api/v1/auth/login?x=1", FakeRelay::error(401, "bad"), failure(kSignInLost, true)},
      {"/api/v1/auth/refresh", FakeRelay::error(401, "gone", "REFRESH_TOKEN_INVALID"), failure(kSignInLost, true)},
      {"/api/v1/auth/login", FakeRelay::ok(Json{{"requires_2fa", true}}), value(Json{{"requires_2fa", true}})},
      {"/v1/models", Reply::json(200, R"({"object":"list","data":[{"id":"m"}]})"),
       value(Json{{"object", "list"}, {"data", Json::array({Json{{"id", "m"}}})}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string route = c.path.substr(0, c.path.find('?'));
    relay.push("POST", route, c.reply);
    expect_outcome(public_request("POST", c.path, Json::object(), ProxySetting(), std::nullopt), c.expected);
  }
}

// Outcomes without an answer from the relay: the proxy text, the connection, TLS.
TEST(ServiceRequest, MapsFailuresBeforeAnyAnswer) {
  const int closed = testing::unused_port();
  const std::string dead_proxy = "http://127.0.0.1:" + std::to_string(closed);
  struct Case {
    const char* what;
    std::string proxy;
    std::string message;
  };
  {
    FakeRelay relay;
    relay.set("GET", "/api/v1/auth/me", FakeRelay::ok(Json::object()));
    const std::vector<Case> cases = {
        {"proxy text without a scheme", "127.0.0.1:7890", "代理格式应为http://地址:端口或socks5://地址:端口"},
        {"proxy with a password", "socks5://u:p@127.0.0.1:1080",
         "代理格式无效；请使用不含用户名密码的HTTP或SOCKS5代理"},
        {"proxy host libcurl refuses", "http://a!b:8080", "代理不可用"},
        {"proxy port with nothing listening", dead_proxy, kConnectText},
        {"socks proxy port with nothing listening", "socks5://127.0.0.1:" + std::to_string(closed), kConnectText},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      expect_outcome(get("/api/v1/auth/me", c.proxy), failure(c.message));
    }
    EXPECT_EQ(relay.total_count(), 0u);
  }
  {
    SCOPED_TRACE("relay certificate from an unknown CA");
    testing::TestCa stranger("Unknown CA");
    FakeRelay relay({.ca = &stranger});
    relay.set("GET", "/api/v1/auth/me", FakeRelay::ok(Json::object()));
    expect_outcome(get("/api/v1/auth/me"), failure(kConnectText));
    EXPECT_EQ(relay.total_count(), 0u);
  }
  {
    SCOPED_TRACE("nothing listens at the relay's address");
    testing::SeamRoute nowhere(build::kRelayHost, closed);
    expect_outcome(get("/api/v1/auth/me"), failure(kConnectText));
  }
}

TEST(ServiceRequest, TravelsThroughEveryKindOfProxy) {
  FakeRelay relay;
  relay.set("GET", "/api/v1/auth/me", FakeRelay::ok(Json{{"id", 1}}));
  testing::ProxyProcess tinyproxy(testing::ProxyProcess::Kind::Tinyproxy, "127.0.0.2");
  testing::ProxyProcess microsocks(testing::ProxyProcess::Kind::Microsocks, "127.0.0.3");
  const std::pair<std::string, const char*> cases[] = {
      {tinyproxy.address("http"), "127.0.0.2"},
      {" " + microsocks.address("socks5") + "/ ", "127.0.0.3"},
      {microsocks.address("SOCKS5H"), "127.0.0.3"},
  };
  for (const auto& [proxy, seen_from] : cases) {
    SCOPED_TRACE(proxy);
    expect_outcome(get("/api/v1/auth/me", proxy), value(Json{{"id", 1}}));
    EXPECT_EQ(relay.requests().back().remote_addr, seen_from);
  }
}

// The proxy's refusal of the tunnel is no answer of the relay's.
TEST(ServiceRequest, ProxyThatRefusesTheTunnelIsAConnectionFailure) {
  FakeRelay relay;
  relay.set("GET", "/api/v1/auth/me", FakeRelay::ok(Json{{"id", 1}}));
  testing::ProxyProcess tinyproxy(testing::ProxyProcess::Kind::Tinyproxy, "127.0.0.2", "ConnectPort 443");
  expect_outcome(get("/api/v1/auth/me", tinyproxy.address("http")), failure(kConnectText));
  EXPECT_EQ(relay.total_count(), 0u);
}

TEST(ServiceRequest, StopRequestAbandonsTheCall) {
  FakeRelay relay;
  relay.set("GET", "/api/v1/auth/me", Reply::never());
  std::stop_source stop;
  std::thread stopper([&] {
    relay.wait_for_count("GET", "/api/v1/auth/me", 1);
    stop.request_stop();
  });
  const auto start = Clock::now();
  auto result = service_request("GET", "/api/v1/auth/me", std::nullopt, ProxySetting(), std::nullopt, stop.get_token());
  stopper.join();
  EXPECT_FALSE(result.ok());
  EXPECT_LT(seconds_since(start), 4.0);
}

TEST(ResultHelpers, CarryTheMessageAlone) {
  const ServiceError error = service_error("账号已切换，请重新操作");
  EXPECT_EQ(error.message, "账号已切换，请重新操作");
  EXPECT_FALSE(error.auth_lost);
}

// --- Time-outs against the relay (these take their real time) --------------------------------------

TEST(ServiceRequestTimeout, RelayThatNeverAcceptsTimesOutAfterEightSeconds) {
  testing::SilentPort silent;
  testing::SeamRoute route(build::kRelayHost, silent.port());
  const auto start = Clock::now();
  expect_outcome(get("/api/v1/auth/me"), failure(kTimeoutText));
  EXPECT_GE(seconds_since(start), 7.5);
  EXPECT_LT(seconds_since(start), 12.0);
}

TEST(ServiceRequestTimeout, RelayThatNeverAnswersTimesOutAfterTwentyFiveSeconds) {
  FakeRelay relay;
  relay.set("GET", "/api/v1/auth/me", Reply::never());
  const auto start = Clock::now();
  expect_outcome(get("/api/v1/auth/me"), failure(kTimeoutText));
  EXPECT_GE(seconds_since(start), 24.5);
  EXPECT_LT(seconds_since(start), 30.0);
}

// The head arrived, so this is no transport failure: the unfinished body counts as null.
TEST(ServiceRequestTimeout, BodyStalledPastTwentyFiveSecondsIsMalformed) {
  FakeRelay relay;
  relay.set("GET", "/api/v1/auth/me", Reply{.body = R"({"code":0,"data":{"id":1}})", .stall_after = 12});
  const auto start = Clock::now();
  expect_outcome(get("/api/v1/auth/me"), failure(kMalformed));
  EXPECT_GE(seconds_since(start), 24.5);
  EXPECT_LT(seconds_since(start), 30.0);
}

}  // namespace
}  // namespace tessera::net
