// The remembered sign-in across a restart: remembering at sign-in, re-saving rotated tokens, resuming a
// live or a remembered session, and forgetting at sign-out. Runs against a real Secret Service (a private
// D-Bus session with an unlocked gnome-keyring); the NoKeyring cases run with no session bus at all.
#include <cstddef>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "auth/auth_fixture.h"
#include "support/proxies.h"
#include "tessera/auth/session_store.h"
#include "tessera/net/relay.h"
#include "tessera/platform/home.h"

namespace tessera::testing {
namespace {

using Answer = FakeAccounts::Answer;

const char* const kRefresh = "/api/v1/auth/refresh";
const char* const kMe = "/api/v1/auth/me";

class RememberedTest : public AuthTest {
 protected:
  // What the store holds now (none when nothing is remembered); fails the test on a store error.
  std::optional<auth::SavedSession> stored() {
    auto home = platform::home_dir();
    EXPECT_TRUE(home);
    auto loaded = auth::load_remembered_session(*home, net::api_origin());
    EXPECT_TRUE(loaded) << loaded.error();
    return loaded ? *loaded : std::nullopt;
  }

  // Uses the same home folder and API origin as stored(), so the files checked are the ones the
  // store writes.
  auth::StorePaths paths() {
    auto home = platform::home_dir();
    auto p = auth::store_paths(*home, net::api_origin());
    EXPECT_TRUE(p) << p.error();
    return *p;
  }

  // The program starts again: a fresh state, the same home folder and relay.
  util::Result<Json> resume_after_restart(const std::optional<std::string>& proxy = std::nullopt) {
    // The new AuthState holds nothing in memory while HOME still points at the same folder, so
    // only the remembered record can bring the session back. Passing no proxy hands nullopt to
    // resume_session.
    restarted_ = std::make_unique<auth::AuthState>();
    return auth::resume_session(*restarted_, proxy ? std::optional(net::ProxySetting(*proxy)) : std::nullopt);
  }

  // Unlike session(), this does not check the lock result, so restarted_ must already be set.
  auth::SessionState restarted_session() {
    auto s = restarted_->session->lock();
    return **s;
  }

  // Replaced at each simulated restart, which destroys the previous restarted state.
  std::unique_ptr<auth::AuthState> restarted_;
};

TEST_F(RememberedTest, RememberedSignInComesBackAfterARestart) {
  auto answer = auth::login(state_, kEmail, kPassword, net::ProxySetting(), true);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["remember"], true);
  EXPECT_TRUE((*answer)["warning"].is_null());
  EXPECT_TRUE(session().remembered);
  ASSERT_EQ(stored()->refresh_token, session().refresh_token);

  auto resumed = resume_after_restart();
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(resumed->dump(),
            R"({"user":{"id":1,"username":"alice","email":"alice@example.com","balance":12.5,"status":"active"},)"
            R"("remembered":true,"warning":null,"proxy":""})");
  // The resume sends one refresh, using the stored refresh token, and then calls /me with the new
  // access token.
  EXPECT_EQ(accounts_.count(kRefresh), 1);
  const auth::SessionState s = restarted_session();
  EXPECT_EQ(s.access_token, accounts_.issued_access_tokens().back());
  EXPECT_EQ(s.refresh_token, accounts_.issued_refresh_tokens().back());
  EXPECT_TRUE(s.remembered);
  // A fresh state starts at generation 0, and resuming leaves it there, whereas sign-in raises it.
  EXPECT_EQ(s.generation, 0u);
  // The store holds the rotated tokens.
  EXPECT_EQ(stored()->refresh_token, s.refresh_token);
  EXPECT_EQ(accounts_.requests_to(kMe).back().headers.at("authorization"), "Bearer " + *s.access_token);
}

TEST_F(RememberedTest, RotatedTokensAreSavedAgain) {
  ASSERT_TRUE(auth::login(state_, kEmail, kPassword, net::ProxySetting(), true));
  accounts_.expire_access_tokens();
  ASSERT_TRUE(auth::keys(state_, net::ProxySetting()));
  EXPECT_EQ(accounts_.count(kRefresh), 1);
  EXPECT_EQ(stored()->refresh_token, accounts_.issued_refresh_tokens().back());
  EXPECT_EQ(stored()->access_token, session().access_token);
}

// Without a refresh token the sign-in is still remembered, but with a warning, and the resume uses
// the stored access token directly with no refresh.
TEST_F(RememberedTest, RememberingWithoutRefreshTokenWarnsAndResumesWithoutRefresh) {
  accounts_.tamper_next("/api/v1/auth/login", [](Answer& a) { a.body["data"]["refresh_token"] = nullptr; });
  auto answer = auth::login(state_, kEmail, kPassword, net::ProxySetting(), true);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["remember"], true);
  EXPECT_EQ((*answer)["warning"], "登录已记住；服务暂未提供续期凭据，失效后需要重新登录。");

  auto resumed = resume_after_restart();
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ((*resumed)["warning"], nullptr);
  EXPECT_EQ(accounts_.count(kRefresh), 0);
  EXPECT_EQ(restarted_session().access_token, session().access_token);
}

TEST_F(RememberedTest, ResumeWithAProxyForARecordWithoutRefreshTokenSavesItAgain) {
  ProxyProcess proxy(ProxyProcess::Kind::Tinyproxy, "127.0.0.2");
  accounts_.tamper_next("/api/v1/auth/login", [](Answer& a) { a.body["data"]["refresh_token"] = nullptr; });
  ASSERT_TRUE(auth::login(state_, kEmail, kPassword, net::ProxySetting(), true));

  auto resumed = resume_after_restart(proxy.address("http"));
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ((*resumed)["remembered"], true);
  EXPECT_EQ((*resumed)["warning"], "登录已记住；服务暂未提供续期凭据，失效后需要重新登录。");
  EXPECT_EQ((*resumed)["proxy"], proxy.address("http"));
  EXPECT_EQ(stored()->proxy, proxy.address("http"));
  EXPECT_EQ(restarted_session().proxy, proxy.address("http"));
  EXPECT_EQ(accounts_.requests_to(kMe).back().remote_addr, "127.0.0.2");  // through the proxy
}

// Without a record the resume answers not-remembered. With an unparsable status file it answers
// offline with a warning, leaves the file as it was and sends nothing.
TEST_F(RememberedTest, ResumeWithoutRecordOrWithADamagedOne) {
  auto resumed = resume_after_restart();
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(resumed->dump(), R"({"remembered":false})");

  const auto p = paths();
  // Nothing has been stored yet in this test, so the folder must be created before the damaged
  // file can be written.
  std::filesystem::create_directories(p.status_path.parent_path());
  write_file(p.status_path, "{not json");
  resumed = resume_after_restart();
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(resumed->dump(), R"({"remembered":true,"offline":true,"warning":"自动登录状态记录损坏，请重新登录"})");
  EXPECT_EQ(read_file(p.status_path), "{not json");
  EXPECT_TRUE(accounts_.requests().empty());
}

struct ResumeFailure {
  const char* name;
  std::function<void(FakeAccounts&, FakeRelay&)> script;
  const char* answer;  // with the proxy text "" at the end
  bool record_kept;    // the remembered record is still there afterwards
  bool rotated;        // the store holds tokens newer than the ones saved at sign-in
};

void PrintTo(const ResumeFailure& c, std::ostream* out) { *out << c.name; }

class ResumeFailureTest : public RememberedTest, public ::testing::WithParamInterface<ResumeFailure> {};

TEST_P(ResumeFailureTest, AnswersOfflineOrLost) {
  const ResumeFailure& c = GetParam();
  ASSERT_TRUE(auth::login(state_, kEmail, kPassword, net::ProxySetting(), true));
  const auto saved = stored();
  // Runs after the record is saved and snapshotted, so the case only alters what happens during
  // the resume.
  c.script(accounts_, relay_);

  auto resumed = resume_after_restart();
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(resumed->dump(), c.answer);
  // In every case the restarted session ends up without an access token.
  EXPECT_FALSE(restarted_session().access_token);
  const auto now_stored = stored();
  EXPECT_EQ(now_stored.has_value(), c.record_kept);
  if (now_stored) {
    // Only relay_failing_after_refresh rotates: its refresh succeeded and was saved before /me
    // failed.
    EXPECT_EQ(now_stored->refresh_token != saved->refresh_token, c.rotated);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResumeFailureTest,
    ::testing::Values(
        ResumeFailure{
            "relay_gone_during_refresh", [](FakeAccounts&, FakeRelay& relay) { relay.stop(); },
            R"({"remembered":true,"offline":true,"warning":"连接失败，请检查网络、系统证书或代理","proxy":""})", true,
            false},
        ResumeFailure{
            "relay_failing_after_refresh",
            [](FakeAccounts& f, FakeRelay&) {
              f.tamper_next(kMe, [](Answer& a) { a = {503, Json::parse(R"({"code":503,"message":"down"})")}; });
            },
            R"({"remembered":true,"offline":true,"warning":"服务暂时不可用（HTTP 503），请稍后再试","proxy":""})", true,
            true},
        ResumeFailure{"account_refused",
                      [](FakeAccounts& f, FakeRelay&) {
                        // /me refuses the account after a successful refresh, so the record is
                        // forgotten.
                        f.tamper_next(kMe, [](Answer& a) {
                          a = {401, Json::parse(R"({"code":"USER_INACTIVE","message":"inactive"})")};
                        });
                      },
                      R"({"remembered":false,"warning":"登录已失效，请重新登录","proxy":""})", false, false},
        ResumeFailure{"refresh_token_refused",
                      [](FakeAccounts& f, FakeRelay&) {
                        f.tamper_next(kRefresh, [](Answer& a) {
                          a = {401, Json::parse(R"({"code":401,"message":"x","reason":"REFRESH_TOKEN_EXPIRED"})")};
                        });
                      },
                      R"({"remembered":false,"warning":"登录已失效，请重新登录","proxy":""})", false, false}),
    [](const ::testing::TestParamInfo<ResumeFailure>& info) { return std::string(info.param.name); });

// An ftp proxy is refused before any request goes out, and the stored proxy stays "".
TEST_F(RememberedTest, ResumeRefusesAnUnusableProxyBeforeSendingAnything) {
  ASSERT_TRUE(auth::login(state_, kEmail, kPassword, net::ProxySetting(), true));
  const auto sent = accounts_.requests().size();
  auto resumed = resume_after_restart("ftp://127.0.0.1:21");
  EXPECT_EQ(message_of(resumed), "代理格式无效；请使用不含用户名密码的HTTP或SOCKS5代理");
  EXPECT_EQ(accounts_.requests().size(), sent);
  EXPECT_EQ(stored()->proxy, "");
}

TEST_F(RememberedTest, ResumeOfALiveSession) {
  ASSERT_TRUE(auth::login(state_, kEmail, kPassword, net::ProxySetting(), true));
  // The status file's write time is compared later to show that a resume with nothing changed does
  // not rewrite it.
  const auto status_before = std::filesystem::last_write_time(paths().status_path);

  auto resumed = auth::resume_session(state_, std::nullopt);
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ((*resumed)["remembered"], true);
  EXPECT_EQ((*resumed)["proxy"], "");
  EXPECT_EQ(accounts_.count(kRefresh), 0);
  EXPECT_EQ(std::filesystem::last_write_time(paths().status_path), status_before);

  // A new proxy text is taken over and, for a remembered session, saved.
  ProxyProcess proxy(ProxyProcess::Kind::Tinyproxy, "127.0.0.2");
  resumed = auth::resume_session(state_, net::ProxySetting(proxy.address("http")));
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ((*resumed)["proxy"], proxy.address("http"));
  EXPECT_EQ(session().proxy, proxy.address("http"));
  EXPECT_EQ(stored()->proxy, proxy.address("http"));
  EXPECT_EQ(accounts_.requests_to(kMe).back().remote_addr, "127.0.0.2");

  // The relay unreachable: the transport message itself, not an offline answer.
  relay_.stop();
  EXPECT_EQ(message_of(auth::resume_session(state_, std::nullopt)), "连接失败，请检查网络、系统证书或代理");
}

TEST_F(RememberedTest, SignOutForgetsTheRememberedSignIn) {
  ASSERT_TRUE(auth::login(state_, kEmail, kPassword, net::ProxySetting(), true));
  ASSERT_TRUE(auth::logout(state_));
  EXPECT_FALSE(stored());
  EXPECT_FALSE(std::filesystem::exists(paths().cipher_path));
  auto resumed = resume_after_restart();
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(resumed->dump(), R"({"remembered":false})");
}

// Six combinations of how the session lost its refresh token and how the account ends; each must
// revoke the remembered token.
TEST_F(RememberedTest, EndingARememberedSignInTheSessionDoesNotHoldRevokesItsToken) {
  // Remembered through a proxy; at the next start the session holds no refresh token (its resume never
  // reached the relay, or there was none), and the remembered sign-in keeps its own, still live at the
  // relay. Whatever ends the account, signing out or signing in again, even with a wrong password,
  // revokes that token before it forgets the record.
  enum class Start { OfflineResume, NoResume };
  enum class End { SignOut, SignIn, WrongPassword };
  struct Case {
    const char* name;
    Start start;
    End end;
  };
  const Case cases[] = {
      {"sign-out after an offline resume", Start::OfflineResume, End::SignOut},
      {"sign-in after an offline resume", Start::OfflineResume, End::SignIn},
      {"wrong password after an offline resume", Start::OfflineResume, End::WrongPassword},
      {"sign-out after a start without resume", Start::NoResume, End::SignOut},
      {"sign-in after a start without resume", Start::NoResume, End::SignIn},
      {"wrong password after a start without resume", Start::NoResume, End::WrongPassword},
  };
  ProxyProcess proxy(ProxyProcess::Kind::Tinyproxy, "127.0.0.2");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(auth::login(state_, kEmail, kPassword, net::ProxySetting(proxy.address("http")), true));
    const auto remembered = stored()->refresh_token;
    ASSERT_TRUE(remembered);
    if (c.start == Start::OfflineResume) {
      // The dropped reply is queued on the relay, so the refresh never reaches the fake accounts:
      // nothing rotates, the remembered token stays live and the resume goes offline.
      relay_.push("POST", kRefresh, Reply{.drop = true});
      auto resumed = resume_after_restart();
      ASSERT_TRUE(resumed) << resumed.error();
      EXPECT_EQ((*resumed)["offline"], true);
    } else {
      // A fresh state with no resume, so the session holds no tokens at all.
      restarted_ = std::make_unique<auth::AuthState>();
    }
    ASSERT_FALSE(restarted_session().refresh_token);
    ASSERT_TRUE(accounts_.refresh_token_live(*remembered));
    // Revocations pile up across cases, so each case counts from its own baseline.
    const std::size_t revoked_before = accounts_.requests_to("/api/v1/auth/logout").size();

    switch (c.end) {
      case End::SignOut: {
        auto out = auth::logout(*restarted_);
        ASSERT_TRUE(out) << out.error();
        EXPECT_EQ(out->dump(), R"({"warning":null})");
        break;
      }
      case End::SignIn:
        EXPECT_TRUE(auth::login(*restarted_, kEmail, kPassword, net::ProxySetting(), false));
        break;
      case End::WrongPassword:
        // Even a failed sign-in revokes the remembered token and forgets the record.
        EXPECT_FALSE(auth::login(*restarted_, kEmail, "wrong password", net::ProxySetting(), false));
        break;
    }
    // The relay has the revocation, through the remembered sign-in's proxy; then the record is gone.
    const auto revocations = accounts_.requests_to("/api/v1/auth/logout");
    EXPECT_EQ(revocations.size(), revoked_before + 1);
    // This check stops an earlier case's revocation from being read when the new one is missing.
    if (revocations.size() > revoked_before) {
      EXPECT_EQ(revocations.back().body, R"({"refresh_token":")" + *remembered + R"("})");
      // The revocation went through the proxy saved with the remembered sign-in, even though the
      // ending call was given no proxy.
      EXPECT_EQ(revocations.back().remote_addr, "127.0.0.2");
    }
    EXPECT_FALSE(accounts_.refresh_token_live(*remembered));
    EXPECT_FALSE(stored());
    EXPECT_FALSE(std::filesystem::exists(paths().cipher_path));
  }
}

// A sign-in that does not ask to be remembered removes the earlier record.
TEST_F(RememberedTest, SignInWithoutRememberingForgetsThePreviousAccount) {
  ASSERT_TRUE(auth::login(state_, kEmail, kPassword, net::ProxySetting(), true));
  auto answer = auth::login(state_, kEmail, kPassword, net::ProxySetting(), false);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["remember"], false);
  EXPECT_TRUE((*answer)["warning"].is_null());
  EXPECT_FALSE(stored());
}

// A restarted state's resume refresh is held while that state signs out. The late answer's new
// refresh token is revoked, and the resume answers with a cancellation.
TEST_F(RememberedTest, SignOutDuringTheResumeRefreshRevokesTheNewToken) {
  ASSERT_TRUE(auth::login(state_, kEmail, kPassword, net::ProxySetting(), true));
  auth::AuthState restarted;
  auto gate = accounts_.hold(kRefresh);
  auto resumed = std::async(std::launch::async, [&] { return auth::resume_session(restarted, std::nullopt); });
  ASSERT_TRUE(gate->wait_for_waiting(1));
  const std::string issued = accounts_.issued_refresh_tokens().back();
  ASSERT_TRUE(auth::logout(restarted));
  gate->open();
  EXPECT_EQ(message_of(resumed.get()), "自动登录请求已取消");
  EXPECT_EQ(accounts_.revoked_refresh_tokens().count(issued), 1u);
  auto s = restarted.session->lock();
  EXPECT_FALSE((**s).access_token);
}

// No Secret Service reachable: the sign-in stays usable but is not remembered, with no plain fallback.
using NoKeyringTest = AuthTest;

TEST_F(NoKeyringTest, SignInIsNotRemembered) {
  auto answer = auth::login(state_, kEmail, kPassword, net::ProxySetting(), true);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["remember"], false);
  const std::string warning = (*answer)["warning"].get<std::string>();
  // rfind with position 0 matches only at the start, so this checks that the warning begins with
  // the fixed text; the next line requires further detail after it.
  EXPECT_EQ(warning.rfind("本次登录可用，但未能记住登录；请检查系统安全存储。", 0), 0u) << warning;
  EXPECT_GT(warning.size(), std::string("本次登录可用，但未能记住登录；请检查系统安全存储。").size());
  EXPECT_FALSE(session().remembered);
  EXPECT_TRUE(session().access_token);

  auto home = platform::home_dir();
  auto p = auth::store_paths(*home, net::api_origin());
  ASSERT_TRUE(p);
  // No cipher file is written, so nothing is kept outside the secure store.
  EXPECT_FALSE(std::filesystem::exists(p->cipher_path));
  auth::AuthState restarted;
  auto resumed = auth::resume_session(restarted, std::nullopt);
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(resumed->dump(), R"({"remembered":false})");
}

}  // namespace
}  // namespace tessera::testing
