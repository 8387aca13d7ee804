// The checks the sign-on exchanges share: answers under their cap and status texts (over real sockets),
// envelopes, callback addresses, the token alphabet, the forum's cookies and its callback page.
#include <gtest/gtest.h>

#include <ctime>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/event_wait.h"
#include "support/fake_server.h"
#include "tessera/build_config.h"
#include "tessera/commerce/sign_on_helpers.h"
#include "tessera/util/strict_json.h"

namespace tessera::commerce {
namespace {

using Json = nlohmann::ordered_json;
using testing::FakeServer;
using testing::Reply;
using namespace std::chrono_literals;

// Origins of the shop and the forum in the form the helpers expect: scheme plus built-in host,
// with no port or path.
const std::string kShop = std::string("https://") + build::kShopHost;
const std::string kForum = std::string("https://") + build::kForumHost;
// The one text verify_sign_on_callback gives for a callback that parses but does not match the
// expected site, path, state, code or flow.
constexpr const char* kCallbackRefused = "统一登录回调校验失败";

// ---- Answers over a real connection ----

struct Fetched {
  // Two readings of the same reply: the raw text from read_sign_on_response and the unwrapped JSON
  // from fetch_sign_on_json.
  util::Result<std::string> body;
  util::Result<Json> json;
};

// Queues the reply twice because each answer() call sends a new request to /sso and uses up one
// queued reply. The braced list is evaluated left to right, so the first request feeds the text
// reader and the second feeds the JSON reader.
Fetched fetch(FakeServer& server, Reply reply) {
  server.push("GET", "/sso", reply);
  server.push("GET", "/sso", std::move(reply));
  // A direct client with no proxy, built fresh for every fetch.
  auto client = net::build_http_client(net::ProxySetting());
  EXPECT_TRUE(client.ok());
  const auto answer = [&] {
    net::HttpRequest request;
    request.url = server.url("/sso");
    auto sent = send_sign_on_request(*client, std::move(request));
    EXPECT_TRUE(sent.ok()) << sent.error();
    return std::move(sent).value();
  };
  return {read_sign_on_response(answer()), fetch_sign_on_json(answer())};
}

// Every status outside 2xx gives a fixed text, whatever the body. The rate limit, forbidden and
// expired cases have their own texts; any other status, redirects included, puts its number into a
// generic text.
TEST(SignOnAnswer, StatusTextsComeBeforeTheBody) {
  FakeServer server;
  struct Case {
    int status;
    std::string message;
  };
  const Case cases[] = {
      {429, "登录操作过于频繁，请稍后重试"},
      {403, "此账号暂时无法统一登录；已有商城或社区账号请先在网站关联"},
      {401, "云栈登录已过期，请重新登录助手"},
      {302, "统一登录未完成（HTTP 302），请稍后重试"},  // redirects are never followed
      {500, "统一登录未完成（HTTP 500），请稍后重试"},
      {300, "统一登录未完成（HTTP 300），请稍后重试"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // The body is 10 bytes over the cap, yet the status text is still the answer, so the status is
    // judged before the size.
    Reply reply = Reply::json(c.status, std::string(kSignOnBodyCap + 10, ' '));  // an oversized body too
    // If redirects were followed the client would land on the shop, and the result would no longer
    // be the 302 text.
    reply.headers.emplace_back("Location", kShop + "/");
    const Fetched got = fetch(server, reply);
    ASSERT_FALSE(got.body.ok());
    EXPECT_EQ(got.body.error(), c.message);
    ASSERT_FALSE(got.json.ok());
    // Both readers refuse with the same text, so callers may use either one.
    EXPECT_EQ(got.json.error(), c.message);
  }
}

TEST(SignOnAnswer, BodyCapAndFormat) {
  FakeServer server;
  // A JSON text of exactly the cap: an object padded with blanks.
  const std::string at_cap = R"({"code":0,"data":{"state":"x"}})" + std::string(kSignOnBodyCap - 31, ' ');
  ASSERT_EQ(at_cap.size(), kSignOnBodyCap);
  // The cap is checked the same way for a body with Content-Length and for a chunked one, whose
  // size is only known while reading.
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with length");
    Reply exact = Reply::json(200, at_cap);
    exact.chunked = chunked;
    Fetched got = fetch(server, exact);
    ASSERT_TRUE(got.body.ok()) << got.body.error();
    EXPECT_EQ(got.body->size(), kSignOnBodyCap);
    ASSERT_TRUE(got.json.ok()) << got.json.error();
    // The envelope with code 0 is unwrapped, so the JSON reader answers only the data object.
    EXPECT_EQ(*got.json, Json({{"state", "x"}}));

    // One byte over the cap is refused by both readers.
    Reply over = Reply::json(200, at_cap + " ");
    over.chunked = chunked;
    got = fetch(server, over);
    ASSERT_FALSE(got.body.ok());
    EXPECT_EQ(got.body.error(), "统一登录响应过大");
    EXPECT_EQ(got.json.error(), "统一登录响应过大");
  }

  // Nesting 1000 levels deep is refused with the format text, like the other bad bodies below.
  const std::string deep = std::string(1000, '[') + std::string(1000, ']');
  // Each of these is refused with the format text: text that is not JSON, a second value after the
  // first, a leading UTF-8 byte order mark, a repeated key, and the deep nesting above.
  for (const std::string& body : {std::string("not json"), std::string("{\"a\":1} {}"), std::string("\xEF\xBB\xBF{}"),
                                  std::string(R"({"code":0,"code":0})"), deep}) {
    SCOPED_TRACE(body.substr(0, 20));
    const Fetched got = fetch(server, Reply::json(200, body));
    ASSERT_FALSE(got.json.ok());
    EXPECT_EQ(got.json.error(), "统一登录返回格式无效");
  }
  // Blanks and line breaks around the value are allowed, and an object with no envelope comes back
  // as it is.
  const Fetched blanks = fetch(server, Reply::json(200, " \n\t{\"ok\":true} \n"));
  ASSERT_TRUE(blanks.json.ok());
  EXPECT_EQ(*blanks.json, Json({{"ok", true}}));
}

// A body that stops partway must give the transport failure text, not a size or format text.
TEST(SignOnAnswer, ABodyCutOffGivesTheTransportText) {
  FakeServer server;
  // The body is 4000 blanks, of which the server sends 100 and then stalls; without the stop
  // below, the read would wait for the rest.
  Reply stalled = Reply::json(200, std::string(4000, ' '));
  stalled.stall_after = 100;
  server.push("GET", "/sso", stalled);
  // The server stops once the answer's head is in; its body stalls after 100 bytes and never ends.
  std::promise<void> head;
  std::future<void> head_in = head.get_future();
  std::thread stopper([&] {
    // Waits at most kEventWait, so a head that never arrives cannot hang the test.
    head_in.wait_for(testing::kEventWait);
    server.stop();
  });
  auto client = net::build_http_client(net::ProxySetting());
  ASSERT_TRUE(client.ok());
  net::HttpRequest request;
  request.url = server.url("/sso");
  // Runs once the head is in; ReadBody lets send go on to read the body, which the stopped server
  // then cuts off.
  request.on_head = [&head](const net::HttpResponse&) {
    head.set_value();
    return net::AfterHead::ReadBody;
  };
  // Sending succeeds because the head arrived; the cut shows up only when the body is read.
  auto answer = send_sign_on_request(*client, std::move(request));
  // Joined before any ASSERT can return, so the thread never outlives the server, promise and
  // future it refers to.
  stopper.join();
  ASSERT_TRUE(answer.ok()) << answer.error();
  const auto body = read_sign_on_response(*answer);
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error(), "连接失败，请检查网络、系统证书或代理");

  // No answer at all: the server is gone.
  net::HttpRequest again;
  again.url = server.url("/sso");
  // With the server stopped, the connection itself fails, and send gives the same transport text.
  auto nothing = send_sign_on_request(*client, std::move(again));
  ASSERT_FALSE(nothing.ok());
  EXPECT_EQ(nothing.error(), "连接失败，请检查网络、系统证书或代理");
}

// ---- Envelopes ----

TEST(SignOnEnvelope, OnlyAPlainIntegerZeroIsSuccess) {
  // Refusal text for the shop's envelope, which carries status_code.
  constexpr const char* kShopRefused = "商城统一登录被拒绝，请核对账号或先关联已有商城账号";
  // Refusal text for the relay's envelope, which carries code.
  constexpr const char* kRelayRefused = "统一登录被拒绝，请检查账号或先关联已有账号";
  struct Case {
    const char* text;
    std::optional<const char*> payload;  // JSON text of the result
    const char* message = "";
  };
  // status_code is looked at first and, when present, decides alone. Success is only the integer
  // 0, so a string, 0.0, -0, 0e0 or null is refused. A missing data field gives null. A value with
  // neither key, including arrays, strings and null, is returned unchanged.
  const Case cases[] = {
      {R"({"status_code":0,"data":{"state":"s"}})", R"({"state":"s"})"},
      {R"({"status_code":0})", "null"},
      {R"({"status_code":0,"code":5})", "null"},  // the shop's envelope wins; "code" is not looked at
      {R"({"status_code":"0","data":1})", std::nullopt, kShopRefused},
      {R"({"status_code":0.0,"data":1})", std::nullopt, kShopRefused},
      {R"({"status_code":-0,"data":1})", std::nullopt, kShopRefused},
      {R"({"status_code":0e0,"data":1})", std::nullopt, kShopRefused},
      {R"({"status_code":null})", std::nullopt, kShopRefused},
      {R"({"status_code":1,"code":0})", std::nullopt, kShopRefused},
      {R"({"code":0,"message":"success","data":{"redirect":"r"}})", R"({"redirect":"r"})"},
      {R"({"code":0,"message":"success"})", "null"},
      {R"({"code":1})", std::nullopt, kRelayRefused},
      {R"({"code":"TOKEN_EXPIRED","message":"x"})", std::nullopt, kRelayRefused},
      {R"({"code":false})", std::nullopt, kRelayRefused},
      {R"({"ok":true})", R"({"ok":true})"},  // no envelope: the object itself
      {R"([1,2])", R"([1,2])"},
      {R"("text")", R"("text")"},
      {"null", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Every text is valid strict JSON, so a failure here lies in the cases, not in unwrapping.
    auto value = util::parse_json_strict(c.text);
    ASSERT_TRUE(value.ok());
    auto result = unwrap_sign_on_envelope(std::move(value).value());
    if (c.payload) {
      ASSERT_TRUE(result.ok()) << result.error();
      // Compared as dump text, so the kind of number and the key order must match as well.
      EXPECT_EQ(result->dump(), *c.payload);
    } else {
      // If unwrapping succeeds by mistake, the message shows the value that came back.
      ASSERT_FALSE(result.ok()) << result->dump();
      EXPECT_EQ(result.error(), c.message);
    }
  }
}

// ---- Callback addresses ----

TEST(SignOnToken, Alphabet) {
  // A token is 32 to 128 characters drawn from letters, digits, '-' and '_'. Lengths 31 and 129
  // and the empty string sit just outside.
  EXPECT_TRUE(is_sign_on_token(std::string(32, 'a')));
  EXPECT_TRUE(is_sign_on_token(std::string(128, 'Z')));
  EXPECT_TRUE(is_sign_on_token("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"));
  EXPECT_FALSE(is_sign_on_token(std::string(31, 'a')));
  EXPECT_FALSE(is_sign_on_token(std::string(129, 'a')));
  EXPECT_FALSE(is_sign_on_token(""));
  // Each bad character replaces index 20 of a 40-letter token that otherwise passes, so only the
  // character decides. The NUL case tests a character embedded inside the std::string.
  for (const char bad : {'.', '+', '/', '=', '%', ' ', '~', '\0'}) {
    std::string token(40, 'a');
    token[20] = bad;
    // Printed as a number because several of the characters are blank or unprintable.
    EXPECT_FALSE(is_sign_on_token(token)) << static_cast<int>(bad);
  }
  // 39 letters plus a two-byte UTF-8 letter make 41 bytes, inside the length range, so only the
  // non-ASCII bytes refuse it.
  EXPECT_FALSE(is_sign_on_token(std::string(39, 'a') + "\xC3\xA9"));  // not ASCII
}

TEST(SignOnCallback, ChecksOriginPathAndQuery) {
  // A state of 64 and a code of 48 characters, both inside the token rules.
  const std::string state(64, 's');
  const std::string code(48, 'c');
  const std::string base = kShop + "/auth/tessera/callback";
  struct Case {
    std::string callback;
    CallbackFlow flow;
    const char* message;  // empty: passes
  };
  // Accepted: the three pairs in any order, empty pieces between ampersands, percent escapes in
  // names and values, and the default port written out. Refused with one text: a flow when none is
  // wanted, a missing or other flow when one is, repeated or missing names, another state, a code
  // outside 32 to 128 token characters, an extra name, any fragment even empty, a trailing slash,
  // http, another port, user info, or another site. Only text that fails to parse as an absolute
  // address gets the invalid text.
  const Case cases[] = {
      {base + "?state=" + state + "&code=" + code + "&flow=login", CallbackFlow::Required, ""},
      {base + "?flow=login&code=" + code + "&state=" + state, CallbackFlow::Required, ""},           // any order
      {base + "?state=" + state + "&&code=" + code + "&flow=login&", CallbackFlow::Required, ""},    // empty pieces
      {base + "?st%61te=" + state + "&code=" + code + "&flow=log%69n", CallbackFlow::Required, ""},  // escapes
      {kShop + ":443/auth/tessera/callback?state=" + state + "&code=" + code + "&flow=login", CallbackFlow::Required,
       ""},
      // The same three pairs where "flow" is not wanted.
      {base + "?state=" + state + "&code=" + code + "&flow=login", CallbackFlow::NotRequired, kCallbackRefused},
      {base + "?state=" + state + "&code=" + code, CallbackFlow::NotRequired, ""},
      {base + "?state=" + state + "&code=" + code, CallbackFlow::Required, kCallbackRefused},
      {base + "?state=" + state + "&code=" + code + "&flow=signup", CallbackFlow::Required, kCallbackRefused},
      {base + "?state=" + state + "&state=" + state + "&code=" + code, CallbackFlow::NotRequired, kCallbackRefused},
      {base + "?state=" + state + "&code=" + code + "&code=" + code, CallbackFlow::NotRequired, kCallbackRefused},
      {base + "?state=" + state + "x&code=" + code, CallbackFlow::NotRequired, kCallbackRefused},
      {base + "?code=" + code, CallbackFlow::NotRequired, kCallbackRefused},
      {base + "?state=" + state + "&code=" + std::string(31, 'c'), CallbackFlow::NotRequired, kCallbackRefused},
      {base + "?state=" + state + "&code=" + std::string(128, 'c'), CallbackFlow::NotRequired, ""},
      {base + "?state=" + state + "&code=" + std::string(129, 'c'), CallbackFlow::NotRequired, kCallbackRefused},
      {base + "?state=" + state + "&code=" + code + ".x", CallbackFlow::NotRequired, kCallbackRefused},
      {base + "?state=" + state + "&code=" + code + "&x=1", CallbackFlow::NotRequired, kCallbackRefused},
      {base + "?state=" + state + "&code=" + code + "#", CallbackFlow::NotRequired, kCallbackRefused},
      {base + "?state=" + state + "&code=" + code + "#f", CallbackFlow::NotRequired, kCallbackRefused},
      {base + "/?state=" + state + "&code=" + code, CallbackFlow::NotRequired, kCallbackRefused},
      {std::string("http://") + build::kShopHost + "/auth/tessera/callback?state=" + state + "&code=" + code,
       CallbackFlow::NotRequired, kCallbackRefused},
      {kShop + ":8443/auth/tessera/callback?state=" + state + "&code=" + code, CallbackFlow::NotRequired,
       kCallbackRefused},
      {std::string("https://u@") + build::kShopHost + "/auth/tessera/callback?state=" + state + "&code=" + code,
       CallbackFlow::NotRequired, kCallbackRefused},
      {std::string("https://:p@") + build::kShopHost + "/auth/tessera/callback?state=" + state + "&code=" + code,
       CallbackFlow::NotRequired, kCallbackRefused},
      {kForum + "/auth/tessera/callback?state=" + state + "&code=" + code, CallbackFlow::NotRequired, kCallbackRefused},
      {"/auth/tessera/callback?state=" + state + "&code=" + code, CallbackFlow::NotRequired, "统一登录回调无效"},
      {"https://[::1", CallbackFlow::NotRequired, "统一登录回调无效"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.callback);
    // Checks against the expected origin, the exact path and the state the caller issued.
    auto checked = verify_sign_on_callback(c.callback, kShop, "/auth/tessera/callback", state, c.flow);
    if (std::string(c.message).empty()) {
      ASSERT_TRUE(checked.ok()) << checked.error();
      // On success the answer is the parsed callback address, not a rebuilt one, so its href
      // equals that of the input as parsed.
      EXPECT_EQ(checked->href(), net::parse_url(c.callback)->href());
    } else {
      ASSERT_FALSE(checked.ok());
      EXPECT_EQ(checked.error(), c.message);
    }
  }
  // A site origin that does not parse gives its own text, even though the callback itself would
  // pass.
  auto bad_site = verify_sign_on_callback(base + "?state=" + state + "&code=" + code, "not a site",
                                          "/auth/tessera/callback", state, CallbackFlow::NotRequired);
  ASSERT_FALSE(bad_site.ok());
  EXPECT_EQ(bad_site.error(), "统一登录站点无效");
}

TEST(QueryValuesNamed, KeepQueryOrder) {
  // Names are compared with letter case, so "A" is not "a", and values come back in query order; a
  // missing name gives an empty vector.
  const net::QueryPairs pairs = {{"a", "1"}, {"b", "2"}, {"a", "3"}, {"A", "4"}};
  EXPECT_EQ(query_values_named(pairs, "a"), (std::vector<std::string>{"1", "3"}));
  EXPECT_TRUE(query_values_named(pairs, "c").empty());
}

// ---- The forum's cookies ----

net::HttpResponse answer_setting(const std::vector<std::string>& set_cookies) {
  // A 302 answer carrying one Set-Cookie header per string, in the given order.
  net::HttpResponse answer;
  answer.status = 302;
  for (const auto& value : set_cookies) answer.headers.emplace_back("Set-Cookie", value);
  return answer;
}

std::string upper(std::string text) {
  // Cast to unsigned char because std::toupper is undefined for negative char values other than
  // EOF.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Where the forum's start answer comes from: its cookies without Path get "/auth".
const net::Url kForumStart = *net::parse_url(kForum + "/auth/tessera");

// The third argument is the address the answer came from; its path gives the default cookie path.
// When any header fails, no cookies are answered at all.
TEST(CommunityCookies, RefusedAnswers) {
  const std::string host = build::kForumHost;
  struct Case {
    std::vector<std::string> set_cookies;
    const char* message;
  };
  // A Domain must name the forum host exactly as written, so a trailing dot, another site, a
  // sub-host or upper case is refused as a wrong origin. Bytes outside printable ASCII, a tab, or
  // a pair with no '=' is refused as a bad cookie. Headers are read in order and the first failure
  // decides, so the last case reports the origin, not the missing value.
  const Case cases[] = {
      {{"a=1; Domain=" + host + "."}, "社区Cookie来源无效"},
      {{"a=1; Domain=example.com"}, "社区Cookie来源无效"},
      {{"a=1; Domain=x." + host}, "社区Cookie来源无效"},
      {{"a=1; Domain=" + upper(host)}, "社区Cookie来源无效"},  // compared as written
      {{"a=1", "b=2\xC3\xA9"}, "社区Cookie无效"},              // a byte above 0x7E
      {{"a=1\x01"}, "社区Cookie无效"},
      {{"a=1\tx"}, "社区Cookie无效"},  // a tab passes the bytes, not the parser
      {{"novalue"}, "社区Cookie无效"},
      {{"ok=1", "a=1; Domain=other.example", "novalue"}, "社区Cookie来源无效"},  // the first failure counts
  };
  for (const auto& c : cases) {
    // The last header is the one each case is about.
    SCOPED_TRACE(c.set_cookies.back());
    auto cookies = collect_community_cookies(answer_setting(c.set_cookies), kForum, kForumStart);
    ASSERT_FALSE(cookies.ok());
    EXPECT_EQ(cookies.error(), c.message);
  }
  // The site must be an absolute address with a host. An empty text, a bare word, a mailto address
  // or an empty host is refused before any cookie is read.
  for (const char* site : {"", "forum", "mailto:x@y", "https://"}) {
    auto refused = collect_community_cookies(answer_setting({"a=1"}), site, kForumStart);
    ASSERT_FALSE(refused.ok()) << site;
    EXPECT_EQ(refused.error(), "社区地址无效");
  }
}

TEST(CommunityCookies, KeptAsABrowserKeepsThem) {
  const std::string host = build::kForumHost;
  struct Case {
    std::string set_cookie;
    bool kept;
    bool host_only;
    std::string path;
  };
  // Without Path, the default is the start address's path up to its last '/', so "/auth/tessera"
  // gives "/auth". A Domain attribute clears host_only. __Secure- needs Secure; __Host- needs
  // Secure, Path=/ and no Domain. A cookie that breaks its prefix is dropped without an error, and
  // the prefix is matched in any letter case.
  const Case cases[] = {
      {"flarum_session=abc; Path=/; Max-Age=7200; Secure; HttpOnly; SameSite=Lax", true, true, "/"},
      {"a=1", true, true, "/auth"},  // RFC 6265's default path
      {"a=1; Path=/d/e", true, true, "/d/e"},
      {"a=1; Domain=" + host, true, false, "/auth"},    // a Domain makes a domain cookie
      {"a=1; Domain=.." + host, true, false, "/auth"},  // leading dots are dropped
      {"__Secure-a=1; Secure", true, true, "/auth"},
      {"__Host-a=1; Path=/; Secure", true, true, "/"},
      // What a browser ignores: a prefix's promise not kept (prefixes compared without letter case).
      {"__Secure-a=1", false, true, ""},
      {"__secure-a=1; Path=/", false, true, ""},
      {"__Host-a=1; Secure", false, true, ""},  // not on "/"
      {"__Host-a=1; Path=/; Secure; Domain=" + host, false, true, ""},
      {"__HOST-a=1; Path=/", false, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set_cookie);
    // A plain cookie goes first, so a dropped cookie leaves one entry and a kept one leaves two;
    // the cookie under test is always last.
    auto cookies = collect_community_cookies(answer_setting({"before=0", c.set_cookie}), kForum, kForumStart);
    ASSERT_TRUE(cookies.ok()) << cookies.error();
    ASSERT_EQ(cookies->size(), c.kept ? 2u : 1u);
    if (!c.kept) continue;
    const net::StoreCookie& cookie = cookies->back();
    // The stored domain is the host in every case, whether or not a Domain was given.
    EXPECT_EQ(cookie.domain, host);
    EXPECT_EQ(cookie.host_only, c.host_only);
    EXPECT_EQ(cookie.path, c.path);
  }
  // The order of the headers is kept in the answer.
  auto kept = collect_community_cookies(
      answer_setting({"flarum_session=abc; Path=/; Max-Age=7200; Secure; HttpOnly; SameSite=Lax", "x=y"}), kForum,
      kForumStart);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ((*kept)[0].name, "flarum_session");
  ASSERT_TRUE((*kept)[0].expires);
  // Max-Age is turned into an absolute time, now plus 7200 seconds; the 5 seconds allow for the
  // clock moving during the test.
  EXPECT_NEAR(static_cast<double>(*(*kept)[0].expires), static_cast<double>(std::time(nullptr) + 7200), 5.0);
  EXPECT_TRUE((*kept)[0].http_only);
  EXPECT_EQ((*kept)[1].name, "x");
  EXPECT_FALSE((*kept)[1].expires);  // a session cookie
  // An answer with no Set-Cookie headers is not an error.
  auto none = collect_community_cookies(answer_setting({}), kForum, kForumStart);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

net::StoreCookie cookie(const std::string& name, const std::string& value) {
  // Only name and value are set, and the checks below use only these two.
  net::StoreCookie c;
  c.name = name;
  c.value = value;
  return c;
}

TEST(CommunityCookies, ReplacementAndHeader) {
  std::vector<net::StoreCookie> list = {cookie("a", "1"), cookie("b", "2"), cookie("a", "3")};
  const net::StoreCookie newer = cookie("a", "4");
  // Every entry with the newer cookie's name is removed, both "a" entries here, and the newer
  // cookie itself is not added.
  retain_other_cookies(list, newer);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "b");

  const std::vector<net::StoreCookie> pair = {cookie("a", "1"), cookie("b", "")};
  // An empty value still gives "name="; pairs are joined with "; ", and an empty list gives an
  // empty header.
  EXPECT_EQ(cookie_header_pairs(pair), (std::vector<std::string>{"a=1", "b="}));
  EXPECT_EQ(cookie_header_value(pair).value(), "a=1; b=");
  EXPECT_EQ(cookie_header_value({}).value(), "");
  // Quotes and blanks in a value are sent exactly as stored.
  EXPECT_EQ(cookie_header_value({cookie("q", "\"x y\"")}).value(), "q=\"x y\"");  // nothing escaped
}

TEST(HeaderValues, ControlCharactersFromOutsideAreRefused) {
  // A CR LF that would start another header, a bare LF, and an embedded NUL; the length 5 keeps
  // the NUL and the x after it in the string.
  for (const std::string& bad : {std::string("tok\r\nX-Evil: 1"), std::string("tok\n"), std::string("tok\0x", 5)}) {
    auto bearer = bearer_header_value(bad);
    ASSERT_FALSE(bearer.ok());
    // A bad token is reported with the expired sign-in text, and a bad cookie with the cookie
    // text, even when it is not the first cookie.
    EXPECT_EQ(bearer.error(), "云栈登录已过期，请重新登录助手");
    auto header = cookie_header_value({cookie("a", "1"), cookie("b", bad)});
    ASSERT_FALSE(header.ok());
    EXPECT_EQ(header.error(), "社区Cookie无效");
  }
  // A good token gets the "Bearer " prefix; dots are allowed.
  EXPECT_EQ(bearer_header_value("eyJ.abc.1").value(), "Bearer eyJ.abc.1");
}

// ---- The forum's callback page ----

TEST(CommunityCallbackPage, ExactFormAndAcceptedResults) {
  // The page must be exactly this prefix, then a JSON value, then the suffix, byte for byte.
  const std::string prefix = "<script>window.close(); window.opener.app.authenticationComplete(";
  const std::string suffix = ");</script>";
  const std::string token40 = "abcdefghijABCDEFGHIJ0123456789abcdefghij";
  struct Case {
    std::string body;
    const char* message;  // empty: accepted
  };
  // Whitespace around the JSON is allowed. Accepted values are loggedIn true, or a 40-character
  // token with a provided array of strings; other fields are allowed. Text that is not strict JSON
  // gives the result-invalid text. Valid JSON of another shape gives the incompatible text; this
  // covers a 40-character token with '-', a 41-character token, and a missing or wrong provided. A
  // page off the template by any byte gives the callback text. Invalid UTF-8 inside a string gives
  // the format text.
  const Case cases[] = {
      {prefix + R"({"loggedIn":true})" + suffix, ""},
      {prefix + " \n" + R"({"loggedIn":true})" + "\t " + suffix, ""},
      {prefix + R"({"loggedIn":false,"token":")" + token40 + R"(","provided":[]})" + suffix, ""},
      {prefix + R"({"email":"a@b.c","token":")" + token40 + R"(","provided":["email","username"]})" + suffix, ""},
      {prefix + suffix, "社区登录结果无效"},  // exactly 76 bytes, nothing in between
      {prefix + "{" + suffix, "社区登录结果无效"},
      {prefix + R"({"loggedIn":true}{})" + suffix, "社区登录结果无效"},
      {prefix + R"({"loggedIn":true,"loggedIn":true})" + suffix, "社区登录结果无效"},
      {prefix + std::string(100, '[') + std::string(100, ']') + suffix, "社区登录结果无效"},
      {prefix + R"({"loggedIn":false})" + suffix, "社区登录结果不兼容"},
      {prefix + R"({"loggedIn":"true"})" + suffix, "社区登录结果不兼容"},
      {prefix + R"([{"loggedIn":true}])" + suffix, "社区登录结果不兼容"},
      {prefix + R"({"token":")" + token40.substr(1) + R"(-","provided":[]})" + suffix, "社区登录结果不兼容"},
      {prefix + R"({"token":")" + token40 + R"(a","provided":[]})" + suffix, "社区登录结果不兼容"},
      {prefix + R"({"token":")" + token40 + R"("})" + suffix, "社区登录结果不兼容"},
      {prefix + R"({"token":")" + token40 + R"(","provided":{"email":"a"}})" + suffix, "社区登录结果不兼容"},
      {prefix + R"({"token":")" + token40 + R"(","provided":["email",1]})" + suffix, "社区登录结果不兼容"},
      {"<script>window.close();window.opener.app.authenticationComplete({\"loggedIn\":true});</script>",
       "社区回调不兼容，请稍后重试或检查已有社区账号关联"},
      {prefix + R"({"loggedIn":true})" + suffix + "\n", "社区回调不兼容，请稍后重试或检查已有社区账号关联"},
      {"<!doctype html>" + prefix + R"({"loggedIn":true})" + suffix,
       "社区回调不兼容，请稍后重试或检查已有社区账号关联"},
      {prefix.substr(0, 60), "社区回调不兼容，请稍后重试或检查已有社区账号关联"},
      {prefix + "{\"loggedIn\":true,\"x\":\"\xFF\"}" + suffix, "社区回调格式无效"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto result = parse_community_callback_page(c.body);
    if (std::string(c.message).empty()) {
      ASSERT_TRUE(result.ok()) << result.error();
      // The accepted value is handed on whole and unchanged.
      const std::string middle = c.body.substr(prefix.size(), c.body.size() - prefix.size() - suffix.size());
      EXPECT_EQ(result->dump(), Json::parse(middle).dump());
    } else {
      ASSERT_FALSE(result.ok()) << result->dump();
      EXPECT_EQ(result.error(), c.message);
    }
  }
}

}  // namespace
}  // namespace tessera::commerce
