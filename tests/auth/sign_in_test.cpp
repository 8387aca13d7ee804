// Sign-in with password and second factor, and sign-out, against the fake relay.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "auth/auth_fixture.h"
#include "support/proxies.h"
#include "support/recording_app.h"
#include "tessera/auth/internal.h"
#include "tessera/auth/session_store.h"
#include "tessera/commerce/web_window_record.h"
#include "tessera/net/http_client.h"
#include "tessera/net/relay.h"
#include "tessera/platform/home.h"
#include "tessera/util/clock.h"

namespace tessera::testing {
namespace {

using Answer = FakeAccounts::Answer;

// A line of /proc/self/status in KiB: "VmRSS" (resident now) or "VmHWM" (the peak since the last reset).
std::size_t memory_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field + ":")) return std::stoul(line.substr(field.size() + 1));
  }
  return 0;
}

// Lowers the peak to what is resident now.
void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Runs a password sign-in against the fake relay and checks the request it sent, the answer and
// the session it left behind.
TEST_F(AuthTest, SignInSendsTrimmedEmailAndFillsTheSession) {
  // The email has a leading space, an ideographic space (U+3000) and a trailing tab, and all three
  // are expected to be trimmed. The proxy setting is a single space, which the test expects to be
  // stored as no proxy.
  auto answer = auth::login(state_, " \u3000alice@example.com\t", kPassword, net::ProxySetting(" "), false);
  ASSERT_TRUE(answer) << answer.error();
  // The answer uses the caller's camelCase key "requires2fa". Its "remember" value matches the
  // false passed as the last argument, and "warning" is null because no remembered-sign-in
  // clean-up reported anything.
  EXPECT_EQ(answer->dump(),
            R"({"requires2fa":false,"user":{"id":1,"username":"alice","email":"alice@example.com","balance":12.5,)"
            R"("status":"active"},"remember":false,"warning":null})");

  // requests_to returns every recorded request to that path, so a size of exactly one shows the
  // sign-in was sent once and not retried.
  const auto sent = accounts_.requests_to("/api/v1/auth/login");
  ASSERT_EQ(sent.size(), 1u);
  // Only the email and the password go to the relay. The dump shows the trimmed address and the
  // password as typed.
  EXPECT_EQ(sent[0].json().dump(), R"({"email":"alice@example.com","password":"correct horse"})");

  const auth::SessionState s = session();
  // The stored tokens must be the last ones the fake issued, so they come from this sign-in's
  // response and not from any earlier state.
  EXPECT_EQ(s.access_token, accounts_.issued_access_tokens().back());
  EXPECT_EQ(s.refresh_token, accounts_.issued_refresh_tokens().back());
  // The expected expiry is the current time plus 86400 seconds, a day after sign-in. The 5-second
  // tolerance covers the time between the relay issuing the tokens and this check.
  EXPECT_NEAR(static_cast<double>(s.expires_at), static_cast<double>(util::unsigned_unix_seconds_now() + 86400), 5);
  // The generation starts at 0, and one sign-in raises it to 1, ending the empty previous session
  // first.
  EXPECT_EQ(s.generation, 1u);
  // The whitespace-only proxy setting ends up stored as an empty string.
  EXPECT_EQ(s.proxy, "");
  EXPECT_FALSE(s.remembered);
  // temp_token is only set while a second factor is pending, and alice has none.
  EXPECT_FALSE(s.temp_token);
}

TEST_F(AuthTest, PasswordIsSentUnchanged) {
  // The password is three spaces, which would become empty if it were trimmed like the email.
  // Registering the account with that exact password makes the sign-in succeed only if it is sent
  // unchanged.
  accounts_.add_user("blank@example.com", "   ");
  auto answer = auth::login(state_, "blank@example.com", "   ", net::ProxySetting(), false);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(accounts_.requests_to("/api/v1/auth/login")[0].json()["password"], "   ");
}

// One row of the failure table. It holds the typed inputs, an optional script that changes the
// fake before the call, the message the user must see, and what the relay must or must not have
// seen.
struct SignInFailure {
  const char* name;
  std::string email;
  std::string password;
  // The script receives the fake and the fixture's account id, so a row can change that account's
  // status or tamper with the next answer.
  std::function<void(FakeAccounts&, std::int64_t user)> script;
  const char* message;
  // False for input refused before any request is made. In that case no login request is counted
  // and the generation stays 0.
  bool reaches_relay;
  // True when the relay issued tokens but the client rejected the answer. The refresh token it
  // issued must then appear among the revoked ones.
  bool revokes_issued_token;
};

// gtest prints a failing parameter through PrintTo. Printing only the name keeps the std::function
// and the long texts out of the failure output.
void PrintTo(const SignInFailure& c, std::ostream* out) { *out << c.name; }

class SignInFailureTest : public AuthTest, public ::testing::WithParamInterface<SignInFailure> {};

TEST_P(SignInFailureTest, EndsSignedOutWithItsMessage) {
  const SignInFailure& c = GetParam();
  // The script runs before login, so a tamper_next it installs applies to exactly this call's
  // answer.
  if (c.script) c.script(accounts_, alice_);
  auto answer = auth::login(state_, c.email, c.password, net::ProxySetting(), false);
  EXPECT_EQ(message_of(answer), c.message);
  // count gives the number of login requests the fake received: one for rows that reach the relay,
  // none for rows refused locally.
  EXPECT_EQ(accounts_.count("/api/v1/auth/login"), c.reaches_relay ? 1 : 0);
  const auth::SessionState s = session();
  EXPECT_FALSE(s.access_token);
  EXPECT_FALSE(s.temp_token);
  // Input refused before anything changed; otherwise the old session ended first.
  EXPECT_EQ(s.generation, c.reaches_relay ? 1u : 0u);
  // Only rows whose answer carried tokens check revocation. For those, the newest refresh token
  // the fake issued must have been revoked exactly once.
  if (c.revokes_issued_token) {
    EXPECT_EQ(accounts_.revoked_refresh_tokens().count(accounts_.issued_refresh_tokens().back()), 1u);
  }
}

// Wraps tamper_next for the login path, so a row edits only the next login answer and later
// requests get the fake's normal answers.
void tamper_login(FakeAccounts& f, std::function<void(Answer&)> edit) {
  f.tamper_next("/api/v1/auth/login", std::move(edit));
}

// The last lambda names each instantiated test after its row's name, so every name must be unique
// and made only of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, SignInFailureTest,
    ::testing::Values(
        SignInFailure{"blank_email", " \u3000 ", kPassword, nullptr, "请填写邮箱和密码", false, false},
        SignInFailure{"empty_password", kEmail, "", nullptr, "请填写邮箱和密码", false, false},
        SignInFailure{"wrong_password", kEmail, "wrong", nullptr, "账号密码或验证码不正确，请核对后重试", true, false},
        // The relay's validation refuses it with a bare 400 "Invalid request: …".
        SignInFailure{"not_an_address", "alice", kPassword, nullptr, "账号密码或验证码不正确，请核对后重试", true,
                      false},
        // The relay refuses a disabled account's right password with 403 USER_NOT_ACTIVE: no wrong password.
        SignInFailure{"disabled_account", kEmail, kPassword,
                      [](FakeAccounts& f, std::int64_t user) { f.set_user_status(user, "disabled"); },
                      "当前账号、密钥或验证方式没有访问权限，请在网站核对", true, false},
        SignInFailure{"disabled_account_wrong_password", kEmail, "wrong",
                      [](FakeAccounts& f, std::int64_t user) { f.set_user_status(user, "disabled"); },
                      "账号密码或验证码不正确，请核对后重试", true, false},
        SignInFailure{"rate_limited", kEmail, kPassword,
                      [](FakeAccounts& f, std::int64_t) {
                        // Replaces the whole answer with a 429 and a JSON body. The expected text
                        // is the rate-limit text, not the body's "slow down".
                        tamper_login(f, [](Answer& a) {
                          a = {429, Json::parse(R"({"error":"rate limit exceeded","message":"slow down"})")};
                        });
                      },
                      "请求过于频繁，请稍后再试", true, false},
        SignInFailure{"second_factor_as_text_true", kEmail, kPassword,
                      [](FakeAccounts& f, std::int64_t) {
                        // The flag is the string "true" rather than a JSON boolean, and the user
                        // object is removed. The answer is therefore read as a sign-in without
                        // valid account data, and since tokens were issued, the refresh token is
                        // revoked.
                        tamper_login(f, [](Answer& a) {
                          a.body["data"].erase("user");
                          a.body["data"]["requires_2fa"] = "true";
                        });
                      },
                      "服务返回缺少有效账号资料，请重新登录", true, true},
        SignInFailure{"second_factor_as_number_1", kEmail, kPassword,
                      [](FakeAccounts& f, std::int64_t) {
                        // The same as the text case, with the number 1 in place of a boolean.
                        tamper_login(f, [](Answer& a) {
                          a.body["data"].erase("user");
                          a.body["data"]["requires_2fa"] = 1;
                        });
                      },
                      "服务返回缺少有效账号资料，请重新登录", true, true},
        SignInFailure{"second_factor_without_temporary_token", kEmail, kPassword,
                      [](FakeAccounts& f, std::int64_t) {
                        // Replaces the whole data object, so the answer carries no tokens and
                        // there is nothing to revoke. The pending sign-in is refused because its
                        // temporary token is empty.
                        tamper_login(f, [](Answer& a) {
                          a.body["data"] = Json::parse(R"({"requires_2fa":true,"temp_token":""})");
                        });
                      },
                      "双重验证返回缺少临时凭据", true, false},
        SignInFailure{"user_id_as_text", kEmail, kPassword,
                      [](FakeAccounts& f, std::int64_t) {
                        // A numeric id sent as the string "1" counts as missing account data, even
                        // though all the tokens are present.
                        tamper_login(f, [](Answer& a) { a.body["data"]["user"]["id"] = "1"; });
                      },
                      "服务返回缺少有效账号资料，请重新登录", true, true},
        SignInFailure{"access_token_too_long", kEmail, kPassword,
                      [](FakeAccounts& f, std::int64_t) {
                        // The access token is 32769 characters long, one past 2^15, and the answer
                        // is refused as carrying no valid session token.
                        tamper_login(f, [](Answer& a) { a.body["data"]["access_token"] = std::string(32769, 'a'); });
                      },
                      "登录返回缺少有效会话凭据", true, true},
        SignInFailure{"empty_refresh_token", kEmail, kPassword,
                      [](FakeAccounts& f, std::int64_t) {
                        // An empty refresh token gets its own format message. The row sets no
                        // revocation check because the issued token was overwritten; the next test
                        // shows that the empty string itself is what gets revoked.
                        tamper_login(f, [](Answer& a) { a.body["data"]["refresh_token"] = ""; });
                      },
                      "登录续期凭据格式不正确", true, false}),
    [](const ::testing::TestParamInfo<SignInFailure>& info) { return std::string(info.param.name); });

TEST_F(AuthTest, EmptyRefreshTokenIsStillSentForRevocation) {
  // Makes the login answer carry an empty refresh token, the same tampering as in the failure
  // table.
  accounts_.tamper_next("/api/v1/auth/login", [](Answer& a) { a.body["data"]["refresh_token"] = ""; });
  EXPECT_EQ(message_of(auth::login(state_, kEmail, kPassword, net::ProxySetting(), false)), "登录续期凭据格式不正确");
  const auto revoked = accounts_.requests_to("/api/v1/auth/logout");
  ASSERT_EQ(revoked.size(), 1u);
  // The revocation body carries the refresh token exactly as it was received, even when it is
  // empty.
  EXPECT_EQ(revoked[0].body, R"({"refresh_token":""})");
}

TEST_F(AuthTest, SignInWithoutRefreshTokenKeepsNone) {
  accounts_.tamper_next("/api/v1/auth/login", [](Answer& a) {
    // A null refresh token and a missing expires_in are both accepted. The session then keeps no
    // refresh token, and expires_at stays 0.
    a.body["data"]["refresh_token"] = nullptr;
    a.body["data"].erase("expires_in");
  });
  auto answer = auth::login(state_, kEmail, kPassword, net::ProxySetting(), false);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_FALSE(session().refresh_token);
  EXPECT_EQ(session().expires_at, 0u);
}

TEST_F(AuthTest, SecondFactor) {
  // The third argument gives bob a second factor that accepts "246810".
  accounts_.add_user("bob@example.com", "bob-pw", "246810");
  auto first = auth::login(state_, "bob@example.com", "bob-pw", net::ProxySetting(), false);
  ASSERT_TRUE(first) << first.error();
  // The first step answers with only the flag. It stores the pending temp_token and no access
  // token.
  EXPECT_EQ(first->dump(), R"({"requires2fa":true})");
  const auto pending = session().temp_token;
  ASSERT_TRUE(pending);
  EXPECT_FALSE(session().access_token);

  // Malformed codes are refused before the session is read.
  for (const char* code : {"12345", "1234567", " 12345", "12a456", "２４６８１０", ""}) {
    EXPECT_EQ(message_of(auth::login_2fa(state_, code, net::ProxySetting(), false)), "请输入6位动态验证码") << code;
  }
  // None of the malformed codes produced a second-step request.
  EXPECT_EQ(accounts_.count("/api/v1/auth/login/2fa"), 0);

  // The relay refuses a wrong code with 400 TOTP_INVALID_CODE; the pending token stays for another try.
  EXPECT_EQ(message_of(auth::login_2fa(state_, "000000", net::ProxySetting(), false)),
            "账号密码或验证码不正确，请核对后重试");
  // A wrong code leaves the pending token in place, so the user can try again.
  EXPECT_EQ(session().temp_token, pending);
  EXPECT_FALSE(session().access_token);

  auto signed_in = auth::login_2fa(state_, "246810", net::ProxySetting(), false);
  ASSERT_TRUE(signed_in) << signed_in.error();
  EXPECT_EQ((*signed_in)["requires2fa"], false);
  EXPECT_EQ((*signed_in)["user"]["email"], "bob@example.com");
  const auto sent = accounts_.requests_to("/api/v1/auth/login/2fa");
  // The second step sends the pending temp_token together with the code, in that key order.
  EXPECT_EQ(sent.back().json().dump(), R"({"temp_token":")" + *pending + R"(","totp_code":"246810"})");
  EXPECT_FALSE(session().temp_token);
  EXPECT_TRUE(session().access_token);
  // The generation stays 1, the value the password step already set.
  EXPECT_EQ(session().generation, 1u);  // the second step raises nothing

  // Success cleared the pending token, so another code is answered with the re-enter-password
  // text.
  EXPECT_EQ(message_of(auth::login_2fa(state_, "246810", net::ProxySetting(), false)), "请重新输入账号密码");
}

// An account disabled while its second factor was pending: the right code is refused with 403
// USER_NOT_ACTIVE, which reads as no access, not as a wrong code; a wrong code still reads as one.
TEST_F(AuthTest, SecondFactorOfADisabledAccount) {
  const std::int64_t bob = accounts_.add_user("bob@example.com", "bob-pw", "246810");
  // message_of yields "<success>" for a successful result, so this asserts the password step
  // passed.
  ASSERT_EQ(message_of(auth::login(state_, "bob@example.com", "bob-pw", net::ProxySetting(), false)), "<success>");
  // Disables the account after the password step and before any code is sent.
  accounts_.set_user_status(bob, "disabled");
  EXPECT_EQ(message_of(auth::login_2fa(state_, "000000", net::ProxySetting(), false)),
            "账号密码或验证码不正确，请核对后重试");
  EXPECT_EQ(message_of(auth::login_2fa(state_, "246810", net::ProxySetting(), false)),
            "当前账号、密钥或验证方式没有访问权限，请在网站核对");
  EXPECT_FALSE(session().access_token);
  // Neither refusal cleared the pending token.
  EXPECT_TRUE(session().temp_token);  // the relay still knows the pending sign-in
  // Both codes reached the relay: one came back as a wrong code, the other as no access.
  EXPECT_EQ(accounts_.count("/api/v1/auth/login/2fa"), 2);
}

// A code sent with a pending sign-in the relay has let run out (a bare 400): the pending token goes, and
// the next code asks for the password without a request; the password brings a new pending sign-in.
TEST_F(AuthTest, SecondFactorSessionTheRelayNoLongerKnows) {
  accounts_.add_user("bob@example.com", "bob-pw", "246810");
  ASSERT_EQ(message_of(auth::login(state_, "bob@example.com", "bob-pw", net::ProxySetting(), false)), "<success>");
  const auto expired = session().temp_token;
  ASSERT_TRUE(expired);
  // Makes the fake forget every pending second factor, so the next code is refused with a bare
  // 400.
  accounts_.expire_second_factor_sessions();

  // That refusal drops the stored pending token.
  EXPECT_EQ(message_of(auth::login_2fa(state_, "246810", net::ProxySetting(), false)), "请重新输入账号密码");
  EXPECT_FALSE(session().temp_token);
  // With no pending token left, this code is answered locally, which is why the request count
  // below stays 1.
  EXPECT_EQ(message_of(auth::login_2fa(state_, "135799", net::ProxySetting(), false)), "请重新输入账号密码");
  EXPECT_EQ(accounts_.count("/api/v1/auth/login/2fa"), 1);
  // Losing the pending token does not end a session, so the generation stays where the password
  // step left it.
  EXPECT_EQ(session().generation, 1u);

  ASSERT_EQ(message_of(auth::login(state_, "bob@example.com", "bob-pw", net::ProxySetting(), false)), "<success>");
  ASSERT_TRUE(session().temp_token);
  // A fresh password step brings a new temporary token, different from the expired one.
  EXPECT_NE(session().temp_token, expired);
  EXPECT_EQ(message_of(auth::login_2fa(state_, "246810", net::ProxySetting(), false)), "<success>");
  EXPECT_TRUE(session().access_token);
}

// Answers of the relay to a sign-in step that are no refusal of what the user typed keep the service's
// texts, and a pending second factor stays for another try.
TEST_F(AuthTest, SignInStepsKeepTheServiceTexts) {
  accounts_.add_user("bob@example.com", "bob-pw", "246810");
  // The unavailable texts embed the HTTP status. For example, a 503 reads with "HTTP 503" whether
  // or not the relay added a reason code.
  const std::string unavailable_500 = "服务暂时不可用（HTTP 500），请稍后再试";
  const std::string unavailable_503 = "服务暂时不可用（HTTP 503），请稍后再试";
  const std::string unavailable_404 = "服务暂时不可用（HTTP 404），请稍后再试";
  const std::string unavailable_408 = "服务暂时不可用（HTTP 408），请稍后再试";
  const std::string too_many = "请求过于频繁，请稍后再试";
  struct Case {
    const char* what;
    Reply reply;
    std::string message;
  };
  // The 404 row answers with plain text rather than the relay's JSON error body. It still maps to
  // the unavailable text with its status.
  const std::vector<Case> cases = {
      {"500", FakeRelay::error(500, "internal error"), unavailable_500},
      {"503 with a reason", FakeRelay::error(503, "service unavailable", "SERVICE_UNAVAILABLE"), unavailable_503},
      {"404 without the relay's body", Reply::text(404, "404 page not found"), unavailable_404},
      {"408 with a reason", FakeRelay::error(408, "timeout", "REQUEST_TIMEOUT"), unavailable_408},
      {"429 of the rate limiter", FakeRelay::rate_limited(), too_many},
  };
  // Every reply in the table is tried against both steps.
  for (const char* path : {"/api/v1/auth/login", "/api/v1/auth/login/2fa"}) {
    // The path is used to pick the step: only the second-step path ends in "2fa".
    const bool second_step = std::string(path).ends_with("2fa");
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(path) + ": " + c.what);
      if (second_step) {
        // Each second-step case starts from a new password step, so a pending token exists before
        // the pushed reply is served.
        ASSERT_EQ(message_of(auth::login(state_, "bob@example.com", "bob-pw", net::ProxySetting(), false)),
                  "<success>");
      }
      // For the password-step cases this is the token left by earlier cases, which is none in the
      // first round. Either way it must be unchanged after the failure.
      const auto pending = session().temp_token;
      // Queues this reply for the next POST to the path, in place of the fake's normal answer.
      relay_.push("POST", path, c.reply);
      const auto answer = second_step ? auth::login_2fa(state_, "246810", net::ProxySetting(), false)
                                      : auth::login(state_, "bob@example.com", "bob-pw", net::ProxySetting(), false);
      EXPECT_EQ(message_of(answer), c.message);
      EXPECT_EQ(session().temp_token, pending);
    }
  }

  // Five wrong codes lock the second factor at the relay (429 TOTP_TOO_MANY_ATTEMPTS).
  for (int i = 0; i < 5; ++i) {
    // These wrong codes go against the pending token left by the last second-step case.
    EXPECT_EQ(message_of(auth::login_2fa(state_, "000000", net::ProxySetting(), false)),
              "账号密码或验证码不正确，请核对后重试");
  }
  // After five wrong codes, even the right code is refused with the rate-limit text.
  EXPECT_EQ(message_of(auth::login_2fa(state_, "246810", net::ProxySetting(), false)), too_many);
  // The lock still keeps the pending token.
  EXPECT_TRUE(session().temp_token);
}

TEST_F(AuthTest, SignInEndsThePreviousSession) {
  sign_in();
  const auto old_refresh = session().refresh_token;
  // Puts an entry in key_cache so the test can check that a new sign-in empties the cache.
  edit_session([](auth::SessionState& s) { s.key_cache[7] = "sk-old"; });

  sign_in();
  const auth::SessionState s = session();
  // The generation is 2 after two sign-ins, one raise each.
  EXPECT_EQ(s.generation, 2u);
  EXPECT_TRUE(s.key_cache.empty());
  EXPECT_NE(s.refresh_token, old_refresh);
  EXPECT_EQ(accounts_.revoked_refresh_tokens().count(*old_refresh), 1u);
  // The old refresh token was revoked once and is no longer live at the relay.
  EXPECT_FALSE(accounts_.refresh_token_live(*old_refresh));
}

TEST_F(AuthTest, SignOut) {
  // Signed out already: the generation still rises, nothing is sent.
  auto answer = auth::logout(state_);
  ASSERT_TRUE(answer) << answer.error();
  // A sign-out with no session still answers with a null warning.
  EXPECT_EQ(answer->dump(), R"({"warning":null})");
  // The generation rises to 1 even though there was no session to end.
  EXPECT_EQ(session().generation, 1u);
  EXPECT_EQ(accounts_.count("/api/v1/auth/logout"), 0);

  sign_in(false, " ");
  // The refresh token is kept before sign-out so the revocation body can be compared with it.
  const auto refresh = session().refresh_token;
  edit_session([](auth::SessionState& s) { s.key_cache[1] = "sk-1"; });
  answer = auth::logout(state_);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->dump(), R"({"warning":null})");

  const auth::SessionState s = session();
  // The generation is 3: one from the first sign-out, one from the sign-in and one from this
  // sign-out.
  EXPECT_EQ(s.generation, 3u);
  EXPECT_FALSE(s.access_token);
  EXPECT_FALSE(s.refresh_token);
  EXPECT_EQ(s.expires_at, 0u);
  EXPECT_TRUE(s.key_cache.empty());

  const auto revoked = accounts_.requests_to("/api/v1/auth/logout");
  ASSERT_EQ(revoked.size(), 1u);
  // The revocation sends the refresh token of the session that was just ended.
  EXPECT_EQ(revoked[0].body, R"({"refresh_token":")" + *refresh + R"("})");
  // The revocation carries neither bearer nor language.
  EXPECT_EQ(revoked[0].headers.count("authorization"), 0u);
  EXPECT_EQ(revoked[0].headers.count("accept-language"), 0u);
  // The fake no longer accepts the revoked refresh token.
  EXPECT_FALSE(accounts_.refresh_token_live(*refresh));
}

TEST_F(AuthTest, RevocationGoesThroughTheProxyOfTheEndedSignIn) {
  ProxyProcess proxy(ProxyProcess::Kind::Tinyproxy, "127.0.0.3");
  sign_in(false, " " + proxy.address("http") + " ");
  // The proxy address is stored without the spaces around it.
  EXPECT_EQ(session().proxy, proxy.address("http"));
  EXPECT_EQ(accounts_.requests_to("/api/v1/auth/login").back().remote_addr, "127.0.0.3");
  ASSERT_TRUE(auth::logout(state_));
  const auto revoked = accounts_.requests_to("/api/v1/auth/logout");
  ASSERT_EQ(revoked.size(), 1u);
  // The revocation reuses the proxy of the ended sign-in, since logout takes no proxy argument.
  EXPECT_EQ(revoked[0].remote_addr, "127.0.0.3");
}

TEST_F(AuthTest, SignOutDoesNotWaitLongForASilentRelay) {
  sign_in();
  // Holds the logout request unanswered until the gate is opened.
  auto gate = accounts_.hold("/api/v1/auth/logout");
  const auto started = std::chrono::steady_clock::now();
  auto answer = auth::logout(state_);
  const auto took = std::chrono::steady_clock::now() - started;
  // The gate is opened only after the time is measured, so the held request can finish without
  // affecting the measurement.
  gate->open();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->dump(), R"({"warning":null})");
  // Its own short bound, far from the client's 25 s that a sign-out without one would wait.
  EXPECT_LT(took, net::kRequestTimeout);
  EXPECT_FALSE(session().access_token);
}

TEST_F(AuthTest, AnEndlessRevocationAnswerIsNotKept) {
  sign_in();
  // Queues a chunked answer of 2^40 bytes that is generated on demand as spaces, so it is never
  // served in full.
  relay_.push(
      "POST", "/api/v1/auth/logout",
      Reply{.chunked = true,
            .generated = GeneratedBody{.size = std::size_t{1} << 40, .fill = [](std::size_t, char* out, std::size_t n) {
                                         std::fill_n(out, n, ' ');
                                       }}});
  // Resets the peak to the current resident size, so VmHWM afterwards measures only what the
  // sign-out added.
  reset_peak_memory();
  const std::size_t before = memory_kib("VmRSS");
  auto answer = auth::logout(state_);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->dump(), R"({"warning":null})");
  // The revocation is sent once, with no retry after the cut.
  EXPECT_EQ(relay_.count("POST", "/api/v1/auth/logout"), 1u);
  // The peak also counts the fake relay in this process: each chunk it serves is a string of its own, which
  // AddressSanitizer's quarantine keeps, and how much it serves before the cut varies with the machine's
  // load (up to 5.5 MiB seen under the sanitizers). An answer kept whole reaches hundreds of MiB
  // within the revocation's 2 s (0.9 to 1.4 GiB seen with the cap taken away).
  EXPECT_LT(memory_kib("VmHWM") - before, 64u << 10);  // KiB
}

TEST_F(AuthTest, SignInSignOutAndALostSignInCloseTheWebWindow) {
  // A fixed window label that the record and the app's window set share.
  const std::string label = "commerce-1b4e28ba-2fa1-11d2-883f-0016d3cca427";
  auto& app = app_;
  // Stores a record with the given generation in the shared web-window slot and registers its
  // label with the recording app, so closing it can be seen in both places.
  const auto open_window = [&](std::uint64_t generation) {
    auto record = std::make_shared<commerce::WebWindowRecord>();
    record->label = label;
    record->generation = generation;
    **whole_.commerce.web_window.lock() = record;
    app->windows.insert(label);
  };
  // The window counts as open while the slot holds a record.
  const auto window_open = [&] { return static_cast<bool>(**whole_.commerce.web_window.lock()); };

  // A window from generation 0, the signed-out state, which the sign-in ends.
  open_window(0);
  ASSERT_TRUE(auth::login(state_, kEmail, kPassword, net::ProxySetting(), false));
  EXPECT_FALSE(window_open());
  // The label left the app's window set, so the close went through the app.
  EXPECT_TRUE(app->windows.empty());

  // After the sign-in, the generation is 1.
  open_window(1);  // built while signed in: sign-out ends it
  ASSERT_TRUE(auth::logout(state_));
  EXPECT_FALSE(window_open());

  open_window(7);  // built under a newer generation than the one being ended: stays
  ASSERT_TRUE(auth::logout(state_));
  EXPECT_TRUE(window_open());
  **whole_.commerce.web_window.lock() = nullptr;

  // A lost sign-in closes it too.
  sign_in();
  const std::uint64_t generation = session().generation;
  open_window(generation);
  // Invalidation with the current generation closes a window of that generation.
  ASSERT_TRUE(auth::invalidate_session(state_, generation));
  EXPECT_FALSE(window_open());

  // A window that will not go: the session is ended all the same.
  sign_in();
  open_window(session().generation);
  // From here on, the recording app refuses to close windows.
  app->destroy_fails = true;
  const auto refresh = session().refresh_token;
  // The failed close becomes the logout's error, but the local session is still cleared.
  EXPECT_EQ(message_of(auth::logout(state_)), "网站窗口未能退出，请关闭助手后重新登录");
  EXPECT_FALSE(session().access_token);
  EXPECT_EQ(accounts_.revoked_refresh_tokens().count(*refresh), 0u);  // no revocation after a failed close

  sign_in();
  open_window(session().generation);
  // An invalidation puts the lost-sign-in text first and the window text after it.
  EXPECT_EQ(message_of(auth::invalidate_session(state_, session().generation)),
            "登录已失效，请重新登录；网站窗口未能退出，请关闭助手后重新登录");
  EXPECT_FALSE(session().access_token);

  open_window(session().generation);
  EXPECT_EQ(message_of(auth::login(state_, kEmail, kPassword, net::ProxySetting(), false)),
            "网站窗口未能退出，请关闭助手后重新登录");
  // The count stays at the four earlier sign-ins: the direct login and three sign_in calls. The
  // failed close stopped this login before it reached the relay.
  EXPECT_EQ(accounts_.count("/api/v1/auth/login"), 4);  // nothing sent after a failed close
}

TEST_F(AuthTest, ARememberedSignInThatCannotBeForgottenFully) {
  auto home = platform::home_dir();
  ASSERT_TRUE(home);
  // The status and protected-record paths of the remembered sign-in for the real home folder and
  // the API origin.
  auto paths = auth::store_paths(*home, net::api_origin());
  ASSERT_TRUE(paths) << paths.error();
  // A folder where a file belongs makes that half of the clean-up fail.
  const auto block = [&](bool status, bool cipher) {
    // Creates the parent folder so the blocking folders can be made inside it.
    std::filesystem::create_directories(paths->status_path.parent_path());
    if (status) {
      std::filesystem::remove(paths->status_path);
      // Replaces the status file with an empty folder, so writing the status fails.
      std::filesystem::create_directory(paths->status_path);
    }
    // A folder where the protected record belongs makes its deletion fail.
    if (cipher) std::filesystem::create_directory(paths->cipher_path);
  };
  const auto unblock = [&] {
    // remove takes away only empty folders or files, and both blocking folders are empty.
    std::filesystem::remove(paths->status_path);
    std::filesystem::remove(paths->cipher_path);
  };
  const std::string both_failed =
      "无法停用并删除记住登录记录，请检查用户目录和系统安全存储权限；关闭后可能仍需手动退出旧账号";
  struct Case {
    bool status_blocked;
    bool cipher_blocked;
    std::string message;
    bool is_error;  // otherwise a warning
  };
  // Each half failing alone gives a warning. Both failing together is an error.
  const Case cases[] = {
      {false, true, "自动登录已停用，但系统安全存储中的旧记录未能删除；请检查系统钥匙串或加密存储权限", false},
      {true, false, "登录凭据已删除，但自动登录状态未能写入；请检查用户目录权限", false},
      {true, true, both_failed, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Sign-out: a warning travels in the answer; an error is the answer, given after the revocation.
    sign_in();
    const auto refresh = session().refresh_token;
    block(c.status_blocked, c.cipher_blocked);
    auto out = auth::logout(state_);
    // An error replaces the whole answer, while a warning sits in the answer's "warning" field.
    if (c.is_error) {
      EXPECT_EQ(message_of(out), c.message);
    } else {
      ASSERT_TRUE(out) << out.error();
      EXPECT_EQ((*out)["warning"], c.message);
    }
    EXPECT_FALSE(session().access_token);
    // The revocation happens in every case, including the error case.
    EXPECT_EQ(accounts_.revoked_refresh_tokens().count(*refresh), 1u);

    // Sign-in: a warning is passed over; an error stops it before the relay is asked.
    const int logins = accounts_.count("/api/v1/auth/login");
    auto in = auth::login(state_, kEmail, kPassword, net::ProxySetting(), false);
    EXPECT_EQ(message_of(in), c.is_error ? c.message : "<success>");
    if (in) {
      // Whatever the clean-up reported, a successful sign-in answer carries a null warning.
      EXPECT_TRUE((*in)["warning"].is_null());
    }
    EXPECT_EQ(accounts_.count("/api/v1/auth/login"), logins + (c.is_error ? 0 : 1));

    // A lost sign-in: only an error is reported, after the lead-in.
    unblock();
    sign_in();
    block(c.status_blocked, c.cipher_blocked);
    auto ended = auth::invalidate_session(state_, session().generation);
    // A lost sign-in reports only the error case, after the lost-sign-in text. The warning cases
    // end in success.
    EXPECT_EQ(message_of(ended), c.is_error ? "登录已失效，请重新登录；" + c.message : "<success>");
    EXPECT_FALSE(session().access_token);
    unblock();
  }
}

TEST_F(AuthTest, InvalidateSessionOnlyEndsTheSessionItWasToldOf) {
  sign_in();
  // Generation 0 is older than the current 1, so this is refused as an account switch and nothing
  // changes.
  EXPECT_EQ(message_of(auth::invalidate_session(state_, 0)), "账号已切换，请重新操作");
  EXPECT_TRUE(session().access_token);
  EXPECT_EQ(session().generation, 1u);

  // No application handle stored yet: nothing to close, still a success.
  EXPECT_TRUE(auth::invalidate_session(state_, 1));
  const auth::SessionState s = session();
  // Invalidation ends the session and raises the generation from 1 to 2.
  EXPECT_EQ(s.generation, 2u);
  EXPECT_FALSE(s.access_token);
  EXPECT_FALSE(s.refresh_token);
  // A lost sign-in is not revoked: the relay already ended it.
  EXPECT_EQ(accounts_.count("/api/v1/auth/logout"), 0);
}

TEST_F(AuthTest, BrokenSessionLockAnswersSessionUnavailable) {
  sign_in();
  // Puts the session lock in a broken state for every call below.
  state_.session->mark_broken_for_test();
  const std::vector<std::pair<const char*, std::function<std::string()>>> calls = {
      {"login", [&] { return message_of(auth::login(state_, kEmail, kPassword, net::ProxySetting(), false)); }},
      {"login_2fa", [&] { return message_of(auth::login_2fa(state_, "123456", net::ProxySetting(), false)); }},
      {"logout", [&] { return message_of(auth::logout(state_)); }},
      {"resume", [&] { return message_of(auth::resume_session(state_, std::nullopt)); }},
      {"account", [&] { return message_of(auth::account(state_, net::ProxySetting())); }},
      {"keys", [&] { return message_of(auth::keys(state_, net::ProxySetting())); }},
      {"groups", [&] { return message_of(auth::groups(state_, net::ProxySetting())); }},
      {"create_key", [&] { return message_of(auth::create_key(state_, 1, net::ProxySetting())); }},
      {"redeem", [&] { return message_of(auth::redeem(state_, "CODE", net::ProxySetting())); }},
      {"models", [&] { return message_of(auth::models(state_, 1, net::ProxySetting())); }},
      {"check_session_generation", [&] { return message_of(auth::check_session_generation(state_, 1)); }},
      {"invalidate_session", [&] { return message_of(auth::invalidate_session(state_, 1)); }},
  };
  // Requests recorded so far, so the check below can show that no call sent anything.
  const int sent_before = static_cast<int>(accounts_.requests().size());
  // Every entry point answers with the session-unavailable text.
  for (const auto& [name, call] : calls) EXPECT_EQ(call(), "会话不可用") << name;
  EXPECT_EQ(static_cast<int>(accounts_.requests().size()), sent_before);
}

}  // namespace
}  // namespace tessera::testing
