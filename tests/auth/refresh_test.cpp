// Authorised requests: refresh ahead of expiry, one refresh and one retry after a refusal, and the end of
// a session the relay no longer accepts.
#include <string>
#include <vector>

#include "auth/auth_fixture.h"
#include "tessera/auth/internal.h"
#include "tessera/util/clock.h"

namespace tessera::testing {
namespace {

using Answer = FakeAccounts::Answer;

// kMe is the path auth::account calls; the tests count it and kRefresh to see how many attempts
// and refreshes a call caused.
const char* const kRefresh = "/api/v1/auth/refresh";
const char* const kMe = "/api/v1/auth/me";

// Replaces the next answer on path with a 401 TOKEN_EXPIRED, whatever token was sent. Each call
// affects only one answer, so calling it twice refuses both the first attempt and its retry.
void refuse_token(FakeAccounts& accounts, const char* path) {
  accounts.tamper_next(path, [](Answer& a) {
    a = {401, Json::parse(R"({"code":"TOKEN_EXPIRED","message":"Token has expired"})")};
  });
}

// Cases around the 60-second margin: 60 s or less to go refreshes first, 61 s does not, and an
// expiry of 0 (unknown) never triggers an early refresh.
TEST_F(AuthTest, TokenIsRefreshedAheadOfExpiryWithin60Seconds) {
  struct Case {
    const char* name;
    std::int64_t offset;  // expiry relative to now; 0 = unknown expiry
    bool refreshes;
  };
  const Case cases[] = {
      {"expires in exactly 60 s", 60, true},
      {"already expired", -5, true},
      {"expires in 61 s", 61, false},
      {"unknown expiry", 0, false},
  };
  // Every case signs in afresh and reads the refresh count as its own baseline, so earlier cases
  // do not skew the counts.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sign_in();
    const auto old_access = session().access_token;
    edit_session([&](auth::SessionState& s) {
      // With now = 1000, offset -5 gives 995, which has already passed. Offset 0 writes 0 rather
      // than the current time.
      s.expires_at = c.offset == 0 ? 0 : static_cast<std::uint64_t>(util::unsigned_unix_seconds_now() + c.offset);
    });
    const int refreshes = accounts_.count(kRefresh);
    ASSERT_TRUE(auth::account(state_, net::ProxySetting()));
    EXPECT_EQ(accounts_.count(kRefresh), refreshes + (c.refreshes ? 1 : 0));
    EXPECT_EQ(session().access_token != old_access, c.refreshes);
    // The call itself went out with the token in force.
    EXPECT_EQ(accounts_.requests_to(kMe).back().headers.at("authorization"), "Bearer " + *session().access_token);
  }
}

TEST_F(AuthTest, RefusedTokenIsRefreshedOnceAndTheCallRetried) {
  sign_in();
  const auth::SessionState before = session();
  accounts_.expire_access_tokens();

  // The proxy text is a single space, which the refresh writes into the session trimmed to ""
  // (checked below).
  auto answer = auth::account(state_, net::ProxySetting(" "));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["email"], kEmail);
  EXPECT_EQ(accounts_.count(kRefresh), 1);
  // Two /me requests: the refused attempt and its retry with the refreshed token.
  EXPECT_EQ(accounts_.count(kMe), 2);
  // The refresh sends, as JSON, the refresh token the session held from sign-in.
  EXPECT_EQ(accounts_.requests_to(kRefresh)[0].body, R"({"refresh_token":")" + *before.refresh_token + R"("})");

  const auth::SessionState after = session();
  EXPECT_EQ(after.access_token, accounts_.issued_access_tokens().back());
  EXPECT_EQ(after.refresh_token, accounts_.issued_refresh_tokens().back());
  EXPECT_NE(after.refresh_token, before.refresh_token);
  EXPECT_FALSE(accounts_.refresh_token_live(*before.refresh_token));
  // A refresh leaves the generation alone; only ending the session advances it, so other calls
  // made under this generation stay valid.
  EXPECT_EQ(after.generation, before.generation);
  EXPECT_EQ(after.proxy, "");  // the refresh writes the call's proxy text, trimmed
}

struct LostCase {
  const char* name;
  std::function<void(FakeAccounts&)> script;
  const char* message;
  bool ends_session;
  bool sends_refresh;
};

void PrintTo(const LostCase& c, std::ostream* out) { *out << c.name; }

class LostSignInTest : public AuthTest, public ::testing::WithParamInterface<LostCase> {};

TEST_P(LostSignInTest, EndsOrKeepsTheSession) {
  const LostCase& c = GetParam();
  sign_in();
  const auth::SessionState before = session();
  // Scripted after sign-in, so the tampering hits the account call and not the sign-in.
  c.script(accounts_);
  EXPECT_EQ(message_of(auth::account(state_, net::ProxySetting())), c.message);
  EXPECT_EQ(accounts_.count(kRefresh), c.sends_refresh ? 1 : 0);
  const auth::SessionState after = session();
  if (c.ends_session) {
    EXPECT_EQ(after.generation, before.generation + 1);
    EXPECT_FALSE(after.access_token);
    EXPECT_FALSE(after.refresh_token);
  } else {
    EXPECT_EQ(after.generation, before.generation);
    EXPECT_EQ(after.access_token, before.access_token);
    EXPECT_EQ(after.refresh_token, before.refresh_token);
  }
  // A lost sign-in is dropped, not revoked.
  EXPECT_EQ(accounts_.count("/api/v1/auth/logout"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LostSignInTest,
    ::testing::Values(
        LostCase{"retry_refused_too",
                 [](FakeAccounts& f) {
                   refuse_token(f, kMe);
                   // The second refusal hits the retry that follows a successful refresh, so the
                   // session ends.
                   refuse_token(f, kMe);
                 },
                 "登录已失效，请重新登录", true, true},
        LostCase{"refresh_token_rejected",
                 [](FakeAccounts& f) {
                   f.expire_access_tokens();
                   f.tamper_next(kRefresh, [](Answer& a) {
                     a = {401, Json::parse(R"({"code":401,"message":"invalid","reason":"REFRESH_TOKEN_INVALID"})")};
                   });
                 },
                 "登录已失效，请重新登录", true, true},
        LostCase{"user_disabled",
                 [](FakeAccounts& f) {
                   f.expire_access_tokens();
                   f.set_user_status(1, "disabled");
                 },
                 "登录已失效，请重新登录", true, true},
        LostCase{"no_new_refresh_token",
                 [](FakeAccounts& f) {
                   f.expire_access_tokens();
                   // The refresh answers without a new refresh token; the session is kept but the
                   // call fails with its own message.
                   f.tamper_next(kRefresh, [](Answer& a) { a.body["data"].erase("refresh_token"); });
                 },
                 "服务未返回新的续期凭据，请重新登录", false, true},
        LostCase{"refresh_answer_unusable",
                 [](FakeAccounts& f) {
                   f.expire_access_tokens();
                   // An empty access token makes the refresh answer unusable; the session is kept.
                   f.tamper_next(kRefresh, [](Answer& a) { a.body["data"]["access_token"] = ""; });
                 },
                 "登录返回缺少有效会话凭据", false, true},
        LostCase{"relay_unavailable_is_no_loss",
                 [](FakeAccounts& f) {
                   // A 502 is not a refusal of the token, so no refresh is sent and the session
                   // stays.
                   f.tamper_next(kMe, [](Answer& a) { a = {502, Json::parse(R"({"code":502,"message":"bad"})")}; });
                 },
                 "服务暂时不可用（HTTP 502），请稍后再试", false, false},
        LostCase{"forbidden_with_revoked_token",
                 [](FakeAccounts& f) {
                   f.tamper_next(kMe, [](Answer& a) {
                     a = {403, Json::parse(R"({"code":403,"message":"revoked","reason":"TOKEN_REVOKED"})")};
                   });
                   // The 403 with TOKEN_REVOKED starts a refresh like a 401. The retry is then
                   // refused by refuse_token, ending the session.
                   refuse_token(f, kMe);
                 },
                 "登录已失效，请重新登录", true, true}),
    [](const ::testing::TestParamInfo<LostCase>& info) { return std::string(info.param.name); });

// The login answer's refresh token is null. When the access token is later refused, nothing can be
// refreshed, so the session ends without a refresh request.
TEST_F(AuthTest, SessionWithoutRefreshTokenEndsWithoutAsking) {
  accounts_.tamper_next("/api/v1/auth/login", [](Answer& a) { a.body["data"]["refresh_token"] = nullptr; });
  sign_in();
  accounts_.expire_access_tokens();
  EXPECT_EQ(message_of(auth::keys(state_, net::ProxySetting())), "登录已失效，请重新登录");
  EXPECT_EQ(accounts_.count(kRefresh), 0);
  EXPECT_FALSE(session().access_token);
}

// After sign-in the generation is 1. A call expecting generation 0 is cancelled before any request
// is sent, and one expecting 1 goes out and reports that generation.
TEST_F(AuthTest, ExpectedGenerationGuardsTheStartOfACall) {
  sign_in();
  auto answer = auth::authorized_request(state_, "GET", kMe, std::nullopt, net::ProxySetting(), 0);
  EXPECT_EQ(message_of(answer), "自动登录请求已取消");
  EXPECT_EQ(accounts_.count(kMe), 0);

  answer = auth::authorized_request(state_, "GET", kMe, std::nullopt, net::ProxySetting(), 1);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->generation, 1u);
}

}  // namespace
}  // namespace tessera::testing
