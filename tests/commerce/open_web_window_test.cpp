// The web-window command's body, the page-load handler and the sign-on task against the fake sites over TLS,
// with a headless window stand-in: what the window is built with, what it is given, and what is left alone.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include "support/fake_relay_auth.h"
#include "support/fake_sites.h"
#include "support/temp_dir.h"
#include "support/web_window_app.h"
#include "tessera/app/app_state.h"
#include "tessera/auth/account_operations.h"
#include "tessera/build_config.h"
#include "tessera/commerce/open_web_window.h"
#include "tessera/commerce/page_load.h"
#include "tessera/commerce/web_sessions.h"

namespace tessera::commerce {
namespace {

using testing::FakeAccounts;
using testing::FakeSites;
using testing::ForumTransaction;
using testing::open_forum_transaction;
using testing::WebWindowApp;

const std::string kShop = std::string("https://") + build::kShopHost;
const std::string kForum = std::string("https://") + build::kForumHost;
const std::string kRelay = std::string("https://") + build::kRelayHost;
const std::string kLearn = std::string("https://") + build::kLearnHost;

class SiteCommand : public ::testing::Test {
 protected:
  SiteCommand() : home_env_("HOME", home_.path().string()) {
    accounts_.add_user("alice@example.com", "correct horse");
    sites_.link_forum_user("alice@example.com");
  }

  void sign_in() {
    auto answer = auth::login(state_.auth, "alice@example.com", "correct horse", net::ProxySetting(), false);
    ASSERT_TRUE(answer) << answer.error();
  }

  util::Status open(const std::string& kind, const std::string& proxy = "") {
    return open_web_window(state_.context(window_), kind, net::ProxySetting(proxy));
  }

  std::shared_ptr<WebWindowRecord> record() { return **state_.commerce.web_window.lock(); }

  // A copy of the pending hand-off.
  std::optional<SignOnHandoff> pending() {
    auto r = record();
    return r ? **r->handoff->lock() : std::nullopt;
  }

  std::size_t requests(const std::string& host, const std::string& path) {
    std::size_t n = 0;
    for (const auto& r : sites_.requests()) n += r.header("Host") == host && r.path == path;
    return n;
  }

  WebWindowBinding binding() {
    auto r = record();
    return WebWindowBinding{app_.get(), &state_.auth, &state_.commerce, r->label, r->handoff, r->proxy, r->generation};
  }

  std::filesystem::path sessions() const { return home_.path() / ".kovo-assistant" / "web-sessions"; }

  testing::TempDir home_;
  testing::ScopedEnv home_env_;
  FakeAccounts accounts_;
  FakeSites sites_{accounts_};
  std::shared_ptr<WebWindowApp> app_ = std::make_shared<WebWindowApp>();
  app::AppState state_{app_};
  command::WindowInfo window_{build::kMainWindowLabel, "pathwell://localhost/"};
};

std::string message_of(const util::Status& s) { return s ? std::string("<success>") : s.error(); }

const command::PageLoad kStarted{command::PageLoadEvent::Started, std::nullopt};
const command::PageLoad kFinished{command::PageLoadEvent::Finished, std::nullopt};
const command::PageLoad kFinishedAgain{command::PageLoadEvent::FinishedAgain, std::nullopt};
// A page the forum's sign-in address redirected the window's load to: the forum opened its state.
const command::PageLoad kRedirectedByTheForum{command::PageLoadEvent::Finished, kForum + "/auth/tessera"};

TEST_F(SiteCommand, EntriesWithoutSignOnBuildTheWindowOnce) {
  ASSERT_TRUE(open("home"));
  auto first = record();
  ASSERT_TRUE(first);
  WebWindowApp::Window& w = app_->only();
  EXPECT_EQ(first->label.rfind("commerce-", 0), 0u);
  EXPECT_EQ(first->label.size(), 45u);
  EXPECT_EQ(w.options.title, "青禾云栈 · 商城、社区与教学");
  EXPECT_EQ((std::vector<int>{w.options.width, w.options.height, w.options.min_width, w.options.min_height}),
            (std::vector<int>{1120, 780, 800, 600}));
  EXPECT_EQ(w.options.first_address, "about:blank");
  EXPECT_EQ(w.options.data_folder, sessions() / first->label.substr(9));
  struct stat st {};
  ASSERT_EQ(::stat(w.options.data_folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(w.address, std::string("https://") + build::kSiteHost + "/");
  EXPECT_TRUE(w.shown);
  EXPECT_EQ(app_->take_calls(), (std::vector<std::string>{"create", "navigate", "show", "focus"}));
  EXPECT_EQ(sites_.requests().size(), 0u);  // nobody signed in, and no relay request for these kinds

  // A later entry reuses the window, takes the new proxy and drops a pending hand-off.
  **first->handoff->lock() = SignOnHandoff(CommunityHandoff{});
  ASSERT_TRUE(open("learn", "http://127.0.0.1:3128"));
  EXPECT_EQ(record(), first);
  EXPECT_EQ(app_->windows.size(), 1u);
  EXPECT_EQ(app_->only().address, kLearn + "/");
  EXPECT_EQ((*first->proxy->lock())->text(), "http://127.0.0.1:3128");
  EXPECT_FALSE(pending());
}

TEST_F(SiteCommand, RefusedBeforeAnyWindow) {
  EXPECT_EQ(message_of(open("admin")), "未知云栈入口");
  EXPECT_NE(message_of(open("shop")), "<success>");  // nobody signed in: the relay check's own message
  EXPECT_EQ(requests(build::kShopHost, "/api/v1/auth/tessera/start"), 0u);
  EXPECT_TRUE(app_->windows.empty());
  EXPECT_FALSE(record());
}

TEST_F(SiteCommand, ShopEntriesSignOnAndReuseTheWindow) {
  sign_in();
  ASSERT_TRUE(open("shop", "")) << "shop";
  auto first = record();
  const auto first_handoff = pending();
  ASSERT_TRUE(first_handoff);
  const auto* shop = std::get_if<ShopHandoff>(&*first_handoff);
  ASSERT_TRUE(shop);
  EXPECT_EQ(shop->destination.href(), kShop + "/");
  WebWindowApp::Window& w = app_->only();
  EXPECT_EQ(w.address, kShop + "/");
  ASSERT_EQ(w.cookies.size(), 1u);
  EXPECT_EQ(w.cookies[0].name, "__Host-tessera_sso_state");
  EXPECT_EQ(w.cookies[0].domain, build::kShopHost);  // host-only: no leading dot
  EXPECT_TRUE(w.cookies[0].secure);
  EXPECT_TRUE(w.cookies[0].expires);

  ASSERT_TRUE(open("orders", ""));
  EXPECT_EQ(record(), first);
  const auto second_handoff = pending();
  ASSERT_TRUE(second_handoff);
  const auto* orders = std::get_if<ShopHandoff>(&*second_handoff);
  ASSERT_TRUE(orders);
  EXPECT_EQ(orders->destination.href(), kShop + "/me/orders");
  EXPECT_NE(orders->state, shop->state);

  // The user closed the window: the next entry builds a new one, with a new label and folder.
  app_->windows.clear();
  ASSERT_TRUE(open("forum"));
  EXPECT_NE(record()->label, first->label);
  EXPECT_TRUE(std::holds_alternative<CommunityHandoff>(*pending()));
  EXPECT_EQ(app_->only().address, kForum + "/");
}

TEST_F(SiteCommand, WindowFailures) {
  sign_in();
  ASSERT_TRUE(open("learn"));
  app_->take_calls();

  // A cookie that cannot be set: no hand-off, and the window stays where it is.
  app_->cookies_before_failure = 0;
  EXPECT_EQ(message_of(open("account")), "无法建立网站登录Cookie");
  EXPECT_FALSE(pending());
  EXPECT_EQ(app_->only().address, kLearn + "/");
  app_->cookies_before_failure.reset();

  // Show fails after the window moved.
  app_->failing = {"show"};
  EXPECT_EQ(message_of(open("home")), "网站窗口无法显示");
  EXPECT_EQ(app_->only().address, std::string("https://") + build::kSiteHost + "/");
  app_->failing = {"navigate"};
  EXPECT_EQ(message_of(open("learn")), "网站窗口无法跳转");
  app_->failing.clear();

  // A window that cannot be built leaves the slot empty.
  app_->windows.clear();
  app_->failing = {"create"};
  EXPECT_EQ(message_of(open("learn")), "无法打开云栈网站窗口");
  EXPECT_FALSE(record());
}

TEST_F(SiteCommand, TokenRefreshedDuringTheSignOnCancelsIt) {
  sign_in();
  sites_.tamper_next("shop.start", [this](testing::Reply&) {
    auto session = state_.auth.session->lock();
    (**session).access_token = "rotated-by-another-command";
  });
  EXPECT_EQ(message_of(open("shop")), "账号已切换，已取消网站登录");
  EXPECT_TRUE(app_->windows.empty());
  EXPECT_FALSE(record());
}

TEST_F(SiteCommand, PageLoadHandlerOrder) {
  sign_in();
  ASSERT_TRUE(open("shop"));
  const WebWindowBinding window = binding();
  WebWindowApp::Window& w = app_->only();
  const std::string shop_script = build_sign_on_script(*pending());

  on_web_page_load(window, kStarted);
  EXPECT_TRUE(w.scripts.empty());

  // A forum page leaves the shop's hand-off pending; the shop page takes it, once.
  w.address = kForum + "/";
  on_web_page_load(window, kFinished);
  EXPECT_TRUE(w.scripts.empty());
  w.address = kShop + "/";
  on_web_page_load(window, kFinished);
  on_web_page_load(window, kFinished);
  EXPECT_EQ(w.scripts, (std::vector<std::string>{shop_script, destination_script()}));
  EXPECT_FALSE(pending());
}

TEST_F(SiteCommand, SignOnTaskStartedByTheRelaysPage) {
  sign_in();
  ASSERT_TRUE(open("learn"));
  const WebWindowBinding window = binding();
  WebWindowApp::Window& w = app_->only();

  // A forum page that the forum's sign-in address did not redirect the window's load to: nothing starts.
  w.address = kRelay + "/forum-sso/?state=short";
  on_web_page_load(window, kFinished);
  EXPECT_TRUE(w.scripts.empty());
  // A bad transaction: the failure as the page's only text.
  on_web_page_load(window, kRedirectedByTheForum);
  ASSERT_EQ(w.scripts.size(), 1u);
  EXPECT_EQ(w.scripts[0], sign_on_error_script("网页登录事务无效"));
  EXPECT_EQ(w.address, kRelay + "/forum-sso/?state=short");

  // A shop state that no shop page opened in this window: not authorised, the failure in the page.
  const std::string shop_state(64, 'S');
  w.scripts.clear();
  w.address = kRelay + "/commerce-sso/?state=" + shop_state;
  on_web_page_load(window, kFinished);
  EXPECT_EQ(w.scripts, (std::vector<std::string>{sign_on_error_script("网页登录事务无效")}));
  EXPECT_EQ(requests(build::kRelayHost, "/commerce-sso/authorize"), 0u);
  // The shop page that opened it left its transaction cookie in the window: the window goes to the callback.
  w.cookies = {testing::shop_transaction_cookie(shop_state)};
  on_web_page_load(window, kFinished);
  EXPECT_EQ(requests(build::kRelayHost, "/commerce-sso/authorize"), 1u);
  EXPECT_EQ(w.address.rfind(kShop + "/auth/tessera/callback?", 0), 0u) << w.address;
  EXPECT_EQ(w.scripts.size(), 1u);

  // The forum's own sign-on, as a forum page in the window starts it (its session cookie in the store,
  // and a cookie the forum set for its domain): the forum's cookies set, each as the store held it, the
  // payload left for the forum's page, the window moved.
  const ForumTransaction transaction = open_forum_transaction(kForum);
  ASSERT_FALSE(transaction.state.empty());
  net::StoreCookie locale;
  locale.name = "locale";
  locale.value = "zh";
  locale.domain = build::kForumHost;
  locale.host_only = false;
  locale.path = "/";
  w.cookies = {locale, transaction.session};
  w.address = kRelay + "/forum-sso/?state=" + transaction.state;
  on_web_page_load(window, kRedirectedByTheForum);
  EXPECT_EQ(w.scripts.size(), 1u);
  EXPECT_EQ(w.address, kForum + "/");
  std::vector<std::string> names;
  for (const auto& c : w.cookies) names.push_back(c.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"locale", "flarum_session", "locale", "flarum_session", "flarum_remember"}));
  EXPECT_FALSE(w.cookies[2].host_only);  // set again as the domain cookie it was
  const auto left = pending();
  ASSERT_TRUE(left);
  const auto* community = std::get_if<CommunityHandoff>(&*left);
  ASSERT_TRUE(community);
  EXPECT_EQ(community->payload, nlohmann::ordered_json({{"loggedIn", true}}));
}

// A window authorises a transaction state once: a second finished load of the same sign-on page starts a
// task that ends before the relay is asked; one the window returned to starts none.
TEST_F(SiteCommand, SignOnTaskAuthorisesAStateOnce) {
  sign_in();
  ASSERT_TRUE(open("learn"));
  const WebWindowBinding window = binding();
  WebWindowApp::Window& w = app_->only();
  const ForumTransaction transaction = open_forum_transaction(kForum);
  ASSERT_FALSE(transaction.state.empty());
  const std::string page = kRelay + "/forum-sso/?state=" + transaction.state;

  w.cookies = {transaction.session};
  w.address = page;
  on_web_page_load(window, kFinishedAgain);
  EXPECT_EQ(requests(build::kRelayHost, "/forum-sso/authorize"), 0u);
  on_web_page_load(window, kRedirectedByTheForum);
  EXPECT_EQ(requests(build::kRelayHost, "/forum-sso/authorize"), 1u);
  EXPECT_EQ(w.address, kForum + "/");

  w.address = page;
  w.scripts.clear();
  on_web_page_load(window, kRedirectedByTheForum);
  EXPECT_EQ(requests(build::kRelayHost, "/forum-sso/authorize"), 1u);
  EXPECT_EQ(w.address, page);
  EXPECT_TRUE(w.scripts.empty());
}

// What cannot be installed of an outcome is written into the relay's page too: it never stays waiting.
TEST_F(SiteCommand, SignOnTaskShowsAFailureToInstallItsOutcome) {
  sign_in();
  ASSERT_TRUE(open("learn"));
  const WebWindowBinding window = binding();
  WebWindowApp::Window& w = app_->only();
  struct Case {
    std::function<void()> fail;
    const char* message;
  };
  const Case cases[] = {
      {[&] { app_->cookies_before_failure = 1; }, "无法建立网站登录Cookie"},
      {[&] { record()->handoff->mark_broken_for_test(); }, "网站登录暂不可用"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const ForumTransaction transaction = open_forum_transaction(kForum);
    w.cookies = {transaction.session};
    w.scripts.clear();
    const std::string page = kRelay + "/forum-sso/?state=" + transaction.state;
    w.address = page;
    c.fail();
    complete_web_sign_on(window, page);
    EXPECT_EQ(w.scripts, (std::vector<std::string>{sign_on_error_script(c.message)}));
    EXPECT_EQ(w.address, page);
  }
}

TEST_F(SiteCommand, SignOnTaskDropsAnOutcomeThatNoLongerApplies) {
  sign_in();
  ASSERT_TRUE(open("learn"));
  const WebWindowBinding window = binding();
  WebWindowApp::Window& w = app_->only();
  const std::string page = kRelay + "/commerce-sso/?state=short";

  // The window has moved on meanwhile: nothing is written into any page.
  w.address = kShop + "/";
  complete_web_sign_on(window, page);
  EXPECT_TRUE(w.scripts.empty());

  // Another account: the task ends before the relay is asked.
  w.address = page;
  WebWindowBinding other = window;
  other.generation = window.generation + 1;
  complete_web_sign_on(other, page);
  EXPECT_TRUE(w.scripts.empty());

  // Signed out: the relay's page stays as the relay served it.
  ASSERT_TRUE(auth::logout(state_.auth));
  app_->windows[window.label].address = page;
  complete_web_sign_on(window, page);
  EXPECT_TRUE(app_->windows[window.label].scripts.empty());
}

TEST_F(SiteCommand, ACookieThatBreaksItsPrefixIsNeverSet) {
  ASSERT_TRUE(open("learn"));
  const std::string label = record()->label;
  net::StoreCookie plain;
  plain.name = "a";
  plain.domain = build::kForumHost;
  plain.path = "/";
  net::StoreCookie host = plain;
  host.name = "__Host-b";
  host.secure = true;
  ASSERT_TRUE(install_cookies(*app_, label, {plain, host}));
  net::StoreCookie domain_wide = host;
  domain_wide.host_only = false;
  EXPECT_EQ(message_of(install_cookies(*app_, label, {plain, domain_wide, host})), "无法建立网站登录Cookie");
  EXPECT_EQ(app_->only().cookies.size(), 3u);  // the two of the first call, then the first of the second
}

TEST(WebSessions, StaleFoldersGoAndOthersStay) {
  testing::TempDir home;
  const auto folder = home.path() / ".kovo-assistant" / "web-sessions";
  const std::string open_uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string stale_uuid = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  ASSERT_TRUE(create_web_session_folder(home.path(), open_uuid));
  auto stale = create_web_session_folder(home.path(), stale_uuid);
  ASSERT_TRUE(stale);
  std::filesystem::create_directories(*stale / "data" / "cookies");
  // A link inside a stale folder is removed, never followed.
  const auto outside = home.path() / "outside";
  std::filesystem::create_directory(outside);
  std::filesystem::create_directory_symlink(outside, *stale / "data" / "link");
  std::filesystem::create_directory(folder / "not-ours");

  CommerceState state;
  auto record = std::make_shared<WebWindowRecord>();
  record->label = "commerce-" + open_uuid;
  **state.web_window.lock() = record;
  remove_stale_web_sessions(state, home.path());

  EXPECT_TRUE(std::filesystem::exists(folder / open_uuid));
  EXPECT_FALSE(std::filesystem::exists(folder / stale_uuid));
  EXPECT_TRUE(std::filesystem::exists(folder / "not-ours"));
  EXPECT_TRUE(std::filesystem::exists(outside));

  // The same name twice, a name that is no UUID, and a link on the way are refused.
  EXPECT_FALSE(create_web_session_folder(home.path(), open_uuid));
  EXPECT_FALSE(create_web_session_folder(home.path(), "../escape"));
  std::filesystem::rename(folder, home.path() / "moved");
  std::filesystem::create_directory_symlink(home.path() / "moved", folder);
  EXPECT_FALSE(create_web_session_folder(home.path(), stale_uuid));
  EXPECT_FALSE(std::filesystem::exists(home.path() / "moved" / stale_uuid));
}

}  // namespace
}  // namespace tessera::commerce
