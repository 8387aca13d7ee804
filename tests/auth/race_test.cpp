// Races between commands, played deterministically by holding the fake relay's answers.
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "auth/auth_fixture.h"
#include "support/event_wait.h"

namespace tessera::testing {
namespace {

// Runs f on a thread of its own straight away (std::launch::async, never deferred), so each
// command really contends with the others. get() on the returned future waits for the thread and
// hands back f's result.
template <class F>
auto in_background(F f) {
  return std::async(std::launch::async, std::move(f));
}

// Every access token is expired at the relay, so each of the four commands is refused once.
// Holding all four paths until each has a request parked ensures all four sent the old token
// before any refresh started. The test then checks that the refusals share one refresh and that
// each command retries exactly once.
TEST_F(AuthTest, FourCommandsMeetingARefusedTokenCauseOneRefresh) {
  sign_in();
  // Registered before the race so the redeem command has a code to use on its retry; the arguments
  // go to the fake accounts unchanged.
  accounts_.add_redeem_code("GIFT", 1);
  const auto old_access = session().access_token;
  accounts_.expire_access_tokens();

  // Every command has sent the old token before any of them refreshes.
  const std::vector<std::string> paths = {"/api/v1/auth/me", "/api/v1/keys", "/api/v1/groups/available",
                                          "/api/v1/redeem"};
  // The gates are taken before any command starts, so no first attempt can get past unheld.
  std::vector<std::shared_ptr<Gate>> gates;
  for (const auto& path : paths) gates.push_back(accounts_.hold(path));
  auto account = in_background([&] { return auth::account(state_, net::ProxySetting()); });
  auto keys = in_background([&] { return auth::keys(state_, net::ProxySetting()); });
  auto groups = in_background([&] { return auth::groups(state_, net::ProxySetting()); });
  auto redeem = in_background([&] { return auth::redeem(state_, "GIFT", net::ProxySetting()); });
  // Asserting that all four are parked before opening any gate is what makes every first attempt
  // carry the old token.
  for (const auto& gate : gates) ASSERT_TRUE(gate->wait_for_waiting(1));
  // The released first attempts all come back refused, and the four commands then contend for the
  // refresh.
  for (const auto& gate : gates) gate->open();

  EXPECT_EQ(message_of(account.get()), "<success>");
  EXPECT_EQ(message_of(keys.get()), "<success>");
  EXPECT_EQ(message_of(groups.get()), "<success>");
  EXPECT_EQ(message_of(redeem.get()), "<success>");
  // A single refresh request: three of the commands took the outcome of the one refresh instead of
  // sending their own.
  EXPECT_EQ(accounts_.count("/api/v1/auth/refresh"), 1);
  // Each retry carried the one new token.
  for (const auto& path : paths) {
    // Each path saw two requests: the refused first attempt with the old token, then the retry
    // with the token now in the session, which the single refresh produced.
    const auto sent = accounts_.requests_to(path);
    ASSERT_EQ(sent.size(), 2u) << path;
    EXPECT_EQ(sent[0].headers.at("authorization"), "Bearer " + *old_access);
    EXPECT_EQ(sent[1].headers.at("authorization"), "Bearer " + *session().access_token);
  }
}

// Here nothing is refused: the session itself shows the token expiring, so the refresh happens
// before any call goes out, and holding it keeps the four commands together at that point.
TEST_F(AuthTest, FourCommandsMeetingAnExpiringTokenCauseOneRefresh) {
  sign_in();
  // The fixture's other tests set expires_at relative to util::unsigned_unix_seconds_now(), so 1
  // lies long in the past and every command wants a refresh first.
  edit_session([](auth::SessionState& s) { s.expires_at = 1; });
  auto gate = accounts_.hold("/api/v1/auth/refresh");
  std::vector<std::future<util::Result<Json>>> calls;
  for (int i = 0; i < 4; ++i)
    calls.push_back(in_background([&] { return auth::account(state_, net::ProxySetting()); }));
  // Only one refresh ever reaches the relay; the other three commands wait locally on that refresh
  // rather than at the relay.
  ASSERT_TRUE(gate->wait_for_waiting(1));
  gate->open();
  for (auto& call : calls) EXPECT_EQ(message_of(call.get()), "<success>");
  EXPECT_EQ(accounts_.count("/api/v1/auth/refresh"), 1);
  // Four /me requests, one per command, all sent after the refresh, so none went out with the old
  // token and none needed a retry.
  EXPECT_EQ(accounts_.count("/api/v1/auth/me"), 4);
}

// One way the shared refresh can fail, with the answer expected from the command that started it
// and from those waiting on it, and how a command started later fares.
struct FailedRefresh {
  const char* name;
  // Scripts the one refresh answer the relay gives and holds it behind the returned gate.
  std::function<std::shared_ptr<Gate>(FakeAccounts&, FakeRelay&)> hold;
  const char* message;  // what each command waiting on that refresh answers
  // True when the tokens stay in the session after the failure. False means the session ended,
  // which the test also checks as a generation one higher.
  bool session_kept;
  const char* next;    // the answer of a command that starts afterwards
  int next_refreshes;  // the refresh requests that command sends
};

// gtest prints a parameter through PrintTo in failure output; printing only the name avoids a byte
// dump of the struct.
void PrintTo(const FailedRefresh& c, std::ostream* out) { *out << c.name; }

// The relay answers the refresh with this error, held behind the gate: nothing was rotated.
std::function<std::shared_ptr<Gate>(FakeAccounts&, FakeRelay&)> held_refusal(int status, const char* message,
                                                                             const char* reason) {
  // The lambda copies status, message and reason because it runs after held_refusal has returned.
  // The reply is queued on the relay itself, so the fake accounts never see the refresh and no
  // token is rotated.
  return [=](FakeAccounts&, FakeRelay& relay) {
    auto gate = std::make_shared<Gate>();
    Reply answer = FakeRelay::error(status, message, reason);
    answer.hold = gate;
    relay.push("POST", "/api/v1/auth/refresh", answer);
    return gate;
  };
}

class FailedRefreshTest : public AuthTest, public ::testing::WithParamInterface<FailedRefresh> {};

// The first command's refresh is held at the relay while two more commands wait on it. After the
// failure all three must give the same answer from that single refresh, and a fourth command
// started later must behave as the case states.
TEST_P(FailedRefreshTest, CommandsWaitingOnItTakeItsOutcome) {
  const FailedRefresh& c = GetParam();
  sign_in();
  const auth::SessionState before = session();
  edit_session([](auth::SessionState& s) { s.expires_at = 1; });
  // Scripted before any command runs, so the first refresh is the one that meets the scripted
  // answer.
  auto gate = c.hold(accounts_, relay_);

  // The first command's refresh is at the relay; two more commands wait for it to end.
  auto first = in_background([&] { return auth::account(state_, net::ProxySetting()); });
  // The other two start only once the refresh is parked, so they find a refresh in flight instead
  // of starting their own.
  ASSERT_TRUE(gate->wait_for_waiting(1));
  auto second = in_background([&] { return auth::keys(state_, net::ProxySetting()); });
  auto third = in_background([&] { return auth::groups(state_, net::ProxySetting()); });
  // eventually polls until exactly two threads are blocked on refresh_lock. Only then is it
  // certain that the second and third commands wait on this refresh when it fails.
  ASSERT_TRUE(eventually([&] { return state_.refresh_lock.waiting_for_test() == 2; }));
  gate->open();

  EXPECT_EQ(message_of(first.get()), c.message);
  EXPECT_EQ(message_of(second.get()), c.message);
  EXPECT_EQ(message_of(third.get()), c.message);
  // Still one refresh at the relay: the waiting commands took the failure and did not send a
  // refresh of their own.
  EXPECT_EQ(relay_.count("POST", "/api/v1/auth/refresh"), 1u);
  const auth::SessionState after = session();
  // For example, a generation of 1 after sign-in stays 1 when the session is kept and becomes 2
  // when it ended.
  EXPECT_EQ(after.generation, before.generation + (c.session_kept ? 0 : 1));
  EXPECT_EQ(after.access_token.has_value(), c.session_kept);

  // A command that starts after the failure asks the relay again.
  EXPECT_EQ(message_of(auth::account(state_, net::ProxySetting())), c.next);
  // Traced per case. relay_unavailable sends 1 refresh, because the tokens are intact and the new
  // command refreshes and succeeds. refresh_token_refused sends 0, because the session is gone and
  // the command fails without asking. answer_lost_after_rotation sends 1, carrying a refresh token
  // the relay already replaced.
  EXPECT_EQ(relay_.count("POST", "/api/v1/auth/refresh"), 1u + c.next_refreshes);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailedRefreshTest,
    ::testing::Values(
        // The relay refuses before it rotates anything: the tokens stay good for the next try.
        FailedRefresh{"relay_unavailable", held_refusal(503, "service unavailable", "SERVICE_UNAVAILABLE"),
                      "服务暂时不可用（HTTP 503），请稍后再试", true, "<success>", 1},
        FailedRefresh{"refresh_token_refused", held_refusal(401, "invalid refresh token", "REFRESH_TOKEN_INVALID"),
                      "登录已失效，请重新登录", false, "请先登录青禾云栈账号", 0},
        // The relay rotated the tokens and its answer never arrived: the old refresh token is dead, which
        // only a command that starts afterwards finds out.
        FailedRefresh{"answer_lost_after_rotation",
                      [](FakeAccounts& accounts, FakeRelay&) {
                        // Unlike held_refusal, the fake accounts handle the refresh and rotate the
                        // tokens; only the answer the command receives is replaced with a 502.
                        accounts.tamper_next("/api/v1/auth/refresh", [](FakeAccounts::Answer& a) {
                          a = {502, Json::parse(R"({"code":502,"message":"bad gateway"})")};
                        });
                        // The gate comes from the fake accounts, so the refresh is processed there
                        // and only its answer waits behind the gate.
                        return accounts.hold("/api/v1/auth/refresh");
                      },
                      "服务暂时不可用（HTTP 502），请稍后再试", true, "登录已失效，请重新登录", 1}),
    [](const ::testing::TestParamInfo<FailedRefresh>& info) { return std::string(info.param.name); });

// The relay has already rotated the tokens when sign-out happens. The late refresh answer must not
// bring the session back: its new refresh token is revoked at the relay, and the waiting command
// answers with a cancellation.
TEST_F(AuthTest, SignOutDuringARefreshRevokesTheNewRefreshToken) {
  sign_in(false, "");
  accounts_.expire_access_tokens();
  auto gate = accounts_.hold("/api/v1/auth/refresh");
  auto keys = in_background([&] { return auth::keys(state_, net::ProxySetting()); });
  ASSERT_TRUE(gate->wait_for_waiting(1));
  // The relay has rotated the tokens; its answer is on the way.
  const std::string issued = accounts_.issued_refresh_tokens().back();

  ASSERT_TRUE(auth::logout(state_));
  gate->open();
  EXPECT_EQ(message_of(keys.get()), "续期请求已取消");

  EXPECT_EQ(accounts_.revoked_refresh_tokens().count(issued), 1u);
  EXPECT_FALSE(accounts_.refresh_token_live(issued));
  const auth::SessionState s = session();
  EXPECT_FALSE(s.access_token);
  EXPECT_FALSE(s.refresh_token);
  // Sign-in leaves the generation at 1 (see ExpectedGenerationGuardsTheStartOfACall), and the
  // sign-out during the refresh takes it to 2.
  EXPECT_EQ(s.generation, 2u);
}

// Alice's sign-in is held and bob's completes meanwhile. When alice's answer finally arrives, it
// is cancelled and her tokens are revoked, and bob's session stays.
TEST_F(AuthTest, SecondSignInWhileTheFirstWaitsDropsTheFirst) {
  accounts_.add_user("bob@example.com", "bob-pw");
  auto gate = accounts_.hold("/api/v1/auth/login");
  auto first = in_background([&] { return auth::login(state_, kEmail, kPassword, net::ProxySetting(), false); });
  ASSERT_TRUE(gate->wait_for_waiting(1));

  // The held gate lets this second login through while the first is still parked, since the second
  // returns before open().
  auto second = auth::login(state_, "bob@example.com", "bob-pw", net::ProxySetting(), false);
  ASSERT_TRUE(second) << second.error();
  gate->open();
  EXPECT_EQ(message_of(first.get()), "登录请求已取消");

  // issued[0] is alice's refresh token, issued when her held request was processed, and issued[1]
  // is bob's.
  const auto issued = accounts_.issued_refresh_tokens();
  ASSERT_EQ(issued.size(), 2u);
  EXPECT_EQ(accounts_.revoked_refresh_tokens().count(issued[0]), 1u);
  EXPECT_FALSE(accounts_.refresh_token_live(issued[0]));
  const auth::SessionState s = session();
  EXPECT_EQ(s.refresh_token, issued[1]);
  EXPECT_TRUE(accounts_.refresh_token_live(issued[1]));
  EXPECT_EQ(s.generation, 2u);
  auto me = auth::account(state_, net::ProxySetting());
  ASSERT_TRUE(me) << me.error();
  EXPECT_EQ((*me)["email"], "bob@example.com");
}

// A key list that arrives after sign-out is discarded. The command answers with the
// account-switched message, and no keys enter the cache of the now empty session.
TEST_F(AuthTest, SignOutWhileAKeyListWaitsKeepsItsAnswerOut) {
  accounts_.add_key(alice_, "main", "sk-main", std::nullopt);
  sign_in();
  auto gate = accounts_.hold("/api/v1/keys");
  auto keys = in_background([&] { return auth::keys(state_, net::ProxySetting()); });
  ASSERT_TRUE(gate->wait_for_waiting(1));
  ASSERT_TRUE(auth::logout(state_));
  gate->open();
  EXPECT_EQ(message_of(keys.get()), "账号已切换，请重新操作");
  EXPECT_TRUE(session().key_cache.empty());
}

// Bob has a second factor, so his late login answer carries a temporary token. Because sign-out
// came first, that token is not kept, and login_2fa afterwards has nothing to continue from.
TEST_F(AuthTest, SignOutWhileTheSecondFactorIsAskedForDropsThePendingToken) {
  accounts_.add_user("bob@example.com", "bob-pw", "135790");
  auto gate = accounts_.hold("/api/v1/auth/login");
  auto first =
      in_background([&] { return auth::login(state_, "bob@example.com", "bob-pw", net::ProxySetting(), false); });
  ASSERT_TRUE(gate->wait_for_waiting(1));
  ASSERT_TRUE(auth::logout(state_));
  gate->open();
  EXPECT_EQ(message_of(first.get()), "登录请求已取消");
  EXPECT_FALSE(session().temp_token);
  EXPECT_EQ(message_of(auth::login_2fa(state_, "135790", net::ProxySetting(), false)), "请重新输入账号密码");
}

}  // namespace
}  // namespace tessera::testing
