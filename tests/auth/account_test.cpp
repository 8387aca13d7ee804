// The account, key, group, redeem and model commands against the fake relay.
#include <functional>
#include <string>
#include <vector>

#include "auth/auth_fixture.h"

namespace tessera::testing {
namespace {

using Answer = FakeAccounts::Answer;

class AccountTest : public AuthTest {
 protected:
  // Changes only the next answer of /api/v1/keys, setting data.items to the parsed JSON. The text
  // is copied into the lambda, so it does not depend on the caller's pointer after this call.
  void replace_key_items(const char* items_json) {
    accounts_.tamper_next(
        "/api/v1/keys", [items = std::string(items_json)](Answer& a) { a.body["data"]["items"] = Json::parse(items); });
  }
};

TEST_F(AccountTest, WithoutSignInNothingIsSent) {
  const std::vector<std::pair<const char*, std::function<std::string()>>> calls = {
      {"account", [&] { return message_of(auth::account(state_, net::ProxySetting())); }},
      {"keys", [&] { return message_of(auth::keys(state_, net::ProxySetting())); }},
      {"groups", [&] { return message_of(auth::groups(state_, net::ProxySetting())); }},
      {"create_key", [&] { return message_of(auth::create_key(state_, 3, net::ProxySetting())); }},
      {"redeem", [&] { return message_of(auth::redeem(state_, "CODE-1", net::ProxySetting())); }},
  };
  // The same sign-in message comes from every call, whatever its arguments.
  for (const auto& [name, call] : calls) EXPECT_EQ(call(), "请先登录青禾云栈账号") << name;
  // An empty code is refused before the session is looked at.
  EXPECT_EQ(message_of(auth::redeem(state_, "  ", net::ProxySetting())), "请填写有效兑换码");
  // models has no session check of its own here. With nothing in the key cache, it refuses with
  // the key message instead.
  EXPECT_EQ(message_of(auth::models(state_, 100, net::ProxySetting())), "请先刷新并选择有效密钥");
  EXPECT_TRUE(accounts_.requests().empty());
}

TEST_F(AccountTest, AccountAnswersTheSummaryWithoutChecks) {
  sign_in();
  accounts_.edit_user(alice_, [](Json& user) {
    user.erase("id");
    user["balance"] = 99;
  });
  // The summary copies the user's fields as the relay sent them. The id that was erased comes back
  // as null instead of failing the call.
  auto answer = auth::account(state_, net::ProxySetting());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->dump(),
            R"({"id":null,"username":"alice","email":"alice@example.com","balance":99,"status":"active"})");
}

TEST_F(AccountTest, KeysListsEveryIntegerIdAndCachesActiveKeyTexts) {
  accounts_.add_group(3, "云栈公开", "openai");
  accounts_.add_group(4, "Claude", "anthropic");
  sign_in();
  edit_session([](auth::SessionState& s) { s.key_cache[999] = "sk-stale"; });
  replace_key_items(R"([
    {"id":7,"key":"sk-seven","name":"main","status":"active","group":{"id":3,"name":"云栈公开","platform":"openai"}},
    {"id":8,"key":"sk-eight","name":"off","status":"inactive","group":{"id":4,"name":"Claude","platform":"anthropic"}},
    {"id":9,"key":"sk-nine","name":"caps","status":"Active"},
    {"id":10,"key":null,"name":"no text","status":"active","group":null},
    {"id":11,"key":"sk-eleven","name":5,"status":"active","group":"text group"},
    {"id":12.0,"key":"sk-float","status":"active"},
    {"id":"13","key":"sk-text-id","status":"active"},
    {"id":9223372036854775808,"key":"sk-huge","status":"active"},
    {"id":-5,"key":"sk-neg","status":"active","group":{"platform":"gemini"}},
    {"id":7,"key":"sk-seven-again","name":"dup","status":"active"},
    "not an object",
    {"key":"sk-no-id","status":"active"}
  ])");
  auto answer = auth::keys(state_, net::ProxySetting());
  ASSERT_TRUE(answer) << answer.error();
  // Only objects with an integer id fitting int64 are listed. So 12.0, "13", 2^63 (one past the
  // int64 maximum), the bare string and the entry without an id are dropped. A group object gives
  // its name and platform, and anything else gives null for both. A name of another type, like 5,
  // is passed on as it is, and the duplicate id 7 is listed twice.
  EXPECT_EQ((*answer)["items"].dump(),
            R"([{"id":7,"name":"main","status":"active","group":"云栈公开","platform":"openai"},)"
            R"({"id":8,"name":"off","status":"inactive","group":"Claude","platform":"anthropic"},)"
            R"({"id":9,"name":"caps","status":"Active","group":null,"platform":null},)"
            R"({"id":10,"name":"no text","status":"active","group":null,"platform":null},)"
            R"({"id":11,"name":5,"status":"active","group":null,"platform":null},)"
            R"({"id":-5,"name":null,"status":"active","group":null,"platform":"gemini"},)"
            R"({"id":7,"name":"dup","status":"active","group":null,"platform":null}])");
  EXPECT_EQ((*answer)["total"], 0);  // the relay's own count, copied as sent

  const auto cache = session().key_cache;
  // The cache is rebuilt, so stale entry 999 is gone. Only keys whose status is exactly "active"
  // and whose key is a string are kept, so 8 ("inactive"), 9 ("Active") and 10 (null key) are left
  // out. For the repeated id 7, the later text replaces the earlier one.
  EXPECT_EQ(cache,
            (std::unordered_map<std::int64_t, std::string>{{7, "sk-seven-again"}, {11, "sk-eleven"}, {-5, "sk-neg"}}));
  // Key 10 was listed but never cached, because its text was null.
  EXPECT_EQ(message_of(auth::models(state_, 10, net::ProxySetting())), "请先刷新并选择有效密钥");
  EXPECT_EQ(auth::selected_key(state_, -5)->text, "sk-neg");

  const auto sent = accounts_.requests_to("/api/v1/keys");
  // The list asks for a single page of 100 and carries the session's access token as a bearer
  // token.
  EXPECT_EQ(sent.back().target, "/api/v1/keys?page=1&page_size=100");
  EXPECT_EQ(sent.back().headers.at("authorization"), "Bearer " + *session().access_token);
}

TEST_F(AccountTest, KeyListShapes) {
  sign_in();
  struct Case {
    const char* name;
    std::function<void(Answer&)> tamper;
    const char* answer;  // null = refused with the list message
  };
  const std::vector<Case> cases = {
      {"empty list", [](Answer& a) { a.body["data"] = Json::parse(R"({"items":[],"total":0})"); },
       R"({"items":[],"total":0})"},
      {"no total", [](Answer& a) { a.body["data"] = Json::parse(R"({"items":[]})"); }, R"({"items":[],"total":null})"},
      {"total of another type", [](Answer& a) { a.body["data"] = Json::parse(R"({"items":[],"total":"many"})"); },
       R"({"items":[],"total":"many"})"},
      {"items an object", [](Answer& a) { a.body["data"] = Json::parse(R"({"items":{},"total":0})"); }, nullptr},
      {"answer an array", [](Answer& a) { a.body["data"] = Json::parse("[]"); }, nullptr},
      {"answer without envelope", [](Answer& a) { a.body = Json::parse(R"({"items":[],"total":1})"); },
       R"({"items":[],"total":1})"},
  };
  for (const auto& c : cases) {
    // Each case starts from a cache holding one key. An accepted list replaces the cache, here
    // with nothing, while a refused one leaves the old entry in place.
    edit_session([](auth::SessionState& s) { s.key_cache = {{1, "sk-kept"}}; });
    accounts_.tamper_next("/api/v1/keys", c.tamper);
    auto answer = auth::keys(state_, net::ProxySetting());
    if (c.answer) {
      ASSERT_TRUE(answer) << c.name << ": " << answer.error();
      EXPECT_EQ(answer->dump(), c.answer) << c.name;
      EXPECT_TRUE(session().key_cache.empty()) << c.name;
    } else {
      EXPECT_EQ(message_of(answer), "密钥列表格式不兼容") << c.name;
      EXPECT_EQ(session().key_cache.size(), 1u) << c.name;
    }
  }
}

// Only groups whose platform is exactly "openai" are kept, in the relay's order. "OpenAI", a
// missing platform and the array are dropped, and each kept group gives only its id and name.
TEST_F(AccountTest, GroupsKeepsOpenAiGroupsInOrder) {
  sign_in();
  accounts_.tamper_next("/api/v1/groups/available", [](Answer& a) {
    a.body["data"] = Json::parse(R"([
      {"id":3,"name":"云栈公开","platform":"openai"},
      {"id":4,"name":"Claude","platform":"anthropic"},
      {"id":5,"platform":"openai"},
      {"id":6,"name":"caps","platform":"OpenAI"},
      {"id":7,"name":"none"},
      [1,2],
      {"id":"8","name":{"zh":"八"},"platform":"openai","rate_multiplier":2}
    ])");
  });
  auto answer = auth::groups(state_, net::ProxySetting());
  ASSERT_TRUE(answer) << answer.error();
  // Values go over as they are, but a structure in place of one reaches the page as null.
  EXPECT_EQ(answer->dump(), R"([{"id":3,"name":"云栈公开"},{"id":5,"name":null},{"id":"8","name":null}])");

  // An object where the array should be is refused as a whole rather than read as empty.
  accounts_.tamper_next("/api/v1/groups/available", [](Answer& a) { a.body["data"] = Json::object(); });
  EXPECT_EQ(message_of(auth::groups(state_, net::ProxySetting())), "分组列表格式不兼容");
}

TEST_F(AccountTest, CreateKeySendsTheProductNameAndAnswersNull) {
  accounts_.add_group(-1, "negative", "openai");
  sign_in();
  // A negative group id is sent as it is. The relay answers with null, and the new key's text is
  // not cached until the keys are listed again.
  auto answer = auth::create_key(state_, -1, net::ProxySetting());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(answer->is_null());
  EXPECT_EQ(accounts_.requests_to("/api/v1/keys").back().body, R"({"name":"青禾云栈助手","group_id":-1})");
  EXPECT_TRUE(session().key_cache.empty());

  auto listed = auth::keys(state_, net::ProxySetting());
  ASSERT_TRUE(listed) << listed.error();
  // The name sent on creation is what the listing shows. The single active key is then cached.
  EXPECT_EQ((*listed)["items"][0]["name"], "青禾云栈助手");
  EXPECT_EQ(session().key_cache.size(), 1u);

  // The relay refuses a group it does not know (404 GROUP_NOT_FOUND): a refused operation.
  EXPECT_EQ(message_of(auth::create_key(state_, 12345, net::ProxySetting())),
            "服务拒绝此操作，请核对账号、验证码、额度或兑换码后重试");
  // A refused creation leaves the cache as it was.
  EXPECT_EQ(session().key_cache.size(), 1u);
}

TEST_F(AccountTest, Redeem) {
  sign_in();
  const std::string exact(256, 'R');
  // 250 characters followed by 7 spaces make 257 characters as given, one more than the 256 of
  // exact, which is accepted. This code is refused without a request, even though it would be 250
  // characters once trimmed.
  const std::string padded = std::string(250, 'P') + "       ";
  accounts_.add_redeem_code("GIFT-10", 10);
  accounts_.add_redeem_code(exact, 1);
  accounts_.add_subscription_code_without_group("SUB-NOGROUP");
  const char* refused = "服务拒绝此操作，请核对账号、验证码、额度或兑换码后重试";

  struct Case {
    std::string code;
    const char* message;  // null = redeemed
    const char* sent;     // the code as it reached the relay; null = nothing sent
  };
  // Codes are trimmed before they are sent, so " \t GIFT-10\n" reaches the relay as GIFT-10. A
  // code that is only whitespace, including the ideographic space U+3000, counts as empty and is
  // never sent.
  const std::vector<Case> cases = {
      {" \t GIFT-10\n", nullptr, "GIFT-10"},
      {"GIFT-10", refused, "GIFT-10"},          // 409 REDEEM_CODE_USED
      {"NOPE", refused, "NOPE"},                // 404 REDEEM_CODE_NOT_FOUND
      {"SUB-NOGROUP", refused, "SUB-NOGROUP"},  // 400 REDEEM_CODE_INVALID
      {exact, nullptr, exact.c_str()},
      {padded, "请填写有效兑换码", nullptr},
      {" \t\r\n\u3000", "请填写有效兑换码", nullptr},
      {"", "请填写有效兑换码", nullptr},
  };
  for (const auto& c : cases) {
    const int before = accounts_.count("/api/v1/redeem");
    auto answer = auth::redeem(state_, c.code, net::ProxySetting());
    if (c.message) {
      EXPECT_EQ(message_of(answer), c.message) << c.code;
    } else {
      ASSERT_TRUE(answer) << c.code << ": " << answer.error();
      EXPECT_TRUE(answer->is_null());
    }
    if (c.sent) {
      ASSERT_EQ(accounts_.count("/api/v1/redeem"), before + 1) << c.code;
      EXPECT_EQ(accounts_.requests_to("/api/v1/redeem").back().json()["code"], c.sent);
    } else {
      EXPECT_EQ(accounts_.count("/api/v1/redeem"), before) << c.code;
    }
  }
  // The starting balance of 12.5 plus the two codes that were redeemed, 10 and 1.
  EXPECT_DOUBLE_EQ(accounts_.balance(alice_), 12.5 + 10 + 1);
}

// Answers of the relay to a signed-in operation that are no refusal of it named by the relay keep the
// service's texts, and none of them ends the sign-in.
TEST_F(AccountTest, AnswersThatAreNoNamedRefusalKeepTheServiceTexts) {
  sign_in();
  struct Case {
    const char* what;
    Reply reply;
    std::string message;
  };
  // A 429 gives the rate message whatever its reason. Any other status without a reason the relay
  // names, including a 409 whose body code does not match its status, gives the general message
  // with the HTTP status in it.
  const std::vector<Case> cases = {
      {"500", FakeRelay::error(500, "internal error"), "服务暂时不可用（HTTP 500），请稍后再试"},
      {"503 with a reason", FakeRelay::error(503, "service unavailable", "SERVICE_UNAVAILABLE"),
       "服务暂时不可用（HTTP 503），请稍后再试"},
      {"404 without the relay's body", Reply::text(404, "404 page not found"),
       "服务暂时不可用（HTTP 404），请稍后再试"},
      {"400 without a reason", FakeRelay::error(400, "Invalid request: code is required"),
       "服务暂时不可用（HTTP 400），请稍后再试"},
      {"408 with a reason", FakeRelay::error(408, "timeout", "REQUEST_TIMEOUT"),
       "服务暂时不可用（HTTP 408），请稍后再试"},
      {"409 whose code is not its status", Reply::json(409, R"({"code":1,"message":"x","reason":"REDEEM_CODE_USED"})"),
       "服务暂时不可用（HTTP 409），请稍后再试"},
      {"429 of the rate limiter", FakeRelay::rate_limited(), "请求过于频繁，请稍后再试"},
      {"429 of the redeem limit", FakeRelay::error(429, "too many failed attempts", "REDEEM_RATE_LIMITED"),
       "请求过于频繁，请稍后再试"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each pushed reply answers the next request of that method and path. Redeem and create_key
    // each get their own reply and must give the same message for it.
    relay_.push("POST", "/api/v1/redeem", c.reply);
    EXPECT_EQ(message_of(auth::redeem(state_, "GIFT-10", net::ProxySetting())), c.message);
    relay_.push("POST", "/api/v1/keys", c.reply);
    EXPECT_EQ(message_of(auth::create_key(state_, 3, net::ProxySetting())), c.message);
    // None of these answers clears the access token.
    EXPECT_TRUE(session().access_token);
  }
}

TEST_F(AccountTest, ModelsAsksWithTheCachedKey) {
  accounts_.add_group(3, "云栈公开", "openai");
  const auto good = accounts_.add_key(alice_, "good", "sk-good", 3);
  const auto off = accounts_.add_key(alice_, "off", "sk-off", 3, "inactive");
  accounts_.set_models("sk-good", {"gpt-5.1-codex", "gpt-5.1"});
  sign_in();
  // The key exists at the relay but is not yet cached, because keys has not been called.
  EXPECT_EQ(message_of(auth::models(state_, good, net::ProxySetting())), "请先刷新并选择有效密钥");
  ASSERT_TRUE(auth::keys(state_, net::ProxySetting()));

  auto answer = auth::models(state_, good, net::ProxySetting());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->dump(), R"(["gpt-5.1-codex","gpt-5.1"])");
  const auto sent = accounts_.requests_to("/v1/models");
  EXPECT_EQ(sent.back().headers.at("authorization"), "Bearer sk-good");

  // An inactive key is listed but never cached.
  EXPECT_EQ(message_of(auth::models(state_, off, net::ProxySetting())), "请先刷新并选择有效密钥");

  // A refused key does not sign anybody out.
  edit_session([&](auth::SessionState& s) { s.key_cache[off] = "sk-off"; });
  // The relay refuses the inactive key's text. The answer is the key-unusable message, while the
  // sign-in and both cached keys remain.
  EXPECT_EQ(message_of(auth::models(state_, off, net::ProxySetting())), "当前模型密钥不可用，请刷新密钥或在后台核对");
  EXPECT_TRUE(session().access_token);
  EXPECT_EQ(session().key_cache.size(), 2u);

  struct Case {
    const char* body;
    const char* answer;  // null = refused with the model-list message
  };
  // Only a body whose "object" is "list" and whose "data" is an array is accepted. Within it, only
  // objects with a string id count, so the first body gives a and d. The enveloped answer, the
  // list without data and the data object are all refused.
  const Case shapes[] = {
      {R"({"object":"list","data":[{"id":"a"},{"id":5},"b",{"name":"c"},{"id":"d"}]})", R"(["a","d"])"},
      {R"({"object":"list","data":[]})", "[]"},
      {R"({"code":0,"message":"success","data":[{"id":"a"}]})", nullptr},
      {R"({"object":"list"})", nullptr},
      {R"({"data":{"id":"a"}})", nullptr},
  };
  for (const auto& c : shapes) {
    relay_.push("GET", "/v1/models", Reply::json(200, c.body));
    auto listed = auth::models(state_, good, net::ProxySetting());
    if (c.answer) {
      ASSERT_TRUE(listed) << c.body << ": " << listed.error();
      EXPECT_EQ(listed->dump(), c.answer);
    } else {
      EXPECT_EQ(message_of(listed), "模型列表格式不兼容") << c.body;
    }
  }

  // After sign-out the cache is empty.
  ASSERT_TRUE(auth::logout(state_));
  // Signing out empties the cache, so even the key that worked before is refused before any
  // request is made.
  EXPECT_EQ(message_of(auth::models(state_, good, net::ProxySetting())), "请先刷新并选择有效密钥");
}

}  // namespace
}  // namespace tessera::testing
