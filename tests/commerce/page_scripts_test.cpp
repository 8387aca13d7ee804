// What a finished page load leads to, and how the scripts carry their data. What the scripts do inside a
// page is proven in a real browser (page_scripts_browser_test.mjs).
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tessera/build_config.h"
#include "tessera/commerce/page_scripts.h"

namespace tessera::commerce {
namespace {

using Json = nlohmann::ordered_json;

const std::string kRelay = std::string("https://") + build::kRelayHost;
const std::string kShop = std::string("https://") + build::kShopHost;
const std::string kForum = std::string("https://") + build::kForumHost;

net::Url url(const std::string& text) { return net::parse_url(text).value(); }

SignOnHandoff shop_handoff() {
  return ShopHandoff{std::string(64, 'S'), url(kShop + "/auth/tessera/callback?state=S&code=C&flow=login"),
                     url(kShop + "/me/orders"), Json{{"flow", "login"}, {"verifier", "v"}, {"expiresAt", 1}}};
}

SignOnHandoff community_handoff() { return CommunityHandoff{url(kForum + "/"), Json{{"loggedIn", true}}}; }

enum class Does { Nothing, StartTask, InjectHandoff, InjectDestination };

Does what(const PageLoadAction& action) {
  if (std::holds_alternative<StartSignOnTask>(action)) return Does::StartTask;
  if (std::holds_alternative<InjectHandoffScript>(action)) return Does::InjectHandoff;
  if (std::holds_alternative<InjectDestinationScript>(action)) return Does::InjectDestination;
  return Does::Nothing;
}

TEST(PageLoad, DecidesByEventAddressAndPendingHandoff) {
  struct Case {
    command::PageLoadEvent event;
    std::optional<std::string> address;
    std::optional<SignOnHandoff> pending;
    Does does;
    std::optional<std::string> redirected_from = std::nullopt;
  };
  const std::string forum_sign_in = kForum + "/auth/tessera";
  const Case cases[] = {
      {command::PageLoadEvent::Started, kRelay + "/commerce-sso/?state=x", std::nullopt, Does::Nothing},
      {command::PageLoadEvent::Started, kShop + "/", shop_handoff(), Does::Nothing},
      {command::PageLoadEvent::Finished, std::nullopt, shop_handoff(), Does::Nothing},  // address not readable
      {command::PageLoadEvent::Finished, "not an address", shop_handoff(), Does::Nothing},
      // The relay's sign-on pages start the task, with any query, and before a pending hand-off; the forum's
      // only when the forum's sign-in address redirected the window's load there (any query).
      {command::PageLoadEvent::Finished, kRelay + "/commerce-sso/?state=x", std::nullopt, Does::StartTask},
      {command::PageLoadEvent::Finished, kRelay + "/commerce-sso/", community_handoff(), Does::StartTask},
      {command::PageLoadEvent::Finished, kRelay + "/forum-sso/?state=abc&x=1", std::nullopt, Does::StartTask,
       forum_sign_in},
      {command::PageLoadEvent::Finished, kRelay + ":443/forum-sso/", std::nullopt, Does::StartTask,
       kForum + ":443/auth/tessera?return=%2F"},
      // ... and not by any other road: no redirect, or one from elsewhere.
      {command::PageLoadEvent::Finished, kRelay + "/forum-sso/?state=abc", std::nullopt, Does::Nothing},
      {command::PageLoadEvent::Finished, kRelay + "/forum-sso/?state=abc", std::nullopt, Does::Nothing,
       kForum + "/auth/tessera/"},
      {command::PageLoadEvent::Finished, kRelay + "/forum-sso/?state=abc", std::nullopt, Does::Nothing,
       kShop + "/auth/tessera"},
      {command::PageLoadEvent::Finished, kRelay + "/forum-sso/?state=abc", std::nullopt, Does::Nothing,
       std::string("http://") + build::kForumHost + "/auth/tessera"},
      {command::PageLoadEvent::Finished, kRelay + "/forum-sso/?state=abc", std::nullopt, Does::Nothing,
       "not an address"},
      // ... but not when the window returned to one (back, forward, reload): it has been met before.
      {command::PageLoadEvent::FinishedAgain, kRelay + "/forum-sso/?state=abc", std::nullopt, Does::Nothing,
       forum_sign_in},
      {command::PageLoadEvent::FinishedAgain, kRelay + "/commerce-sso/?state=x", shop_handoff(), Does::Nothing},
      {command::PageLoadEvent::Finished, kRelay + "/commerce-sso", std::nullopt, Does::Nothing},
      {command::PageLoadEvent::Finished, kRelay + "/commerce-sso/x", std::nullopt, Does::Nothing},
      {command::PageLoadEvent::Finished, kRelay + ":8443/commerce-sso/", std::nullopt, Does::Nothing},
      {command::PageLoadEvent::Finished, std::string("http://") + build::kRelayHost + "/commerce-sso/", std::nullopt,
       Does::Nothing},
      // A hand-off is taken on a page of its own origin only.
      {command::PageLoadEvent::Finished, kShop + "/", shop_handoff(), Does::InjectHandoff},
      {command::PageLoadEvent::Finished, kShop + "/anything?x#y", shop_handoff(), Does::InjectHandoff},
      {command::PageLoadEvent::Finished, kForum + "/", shop_handoff(), Does::Nothing},
      {command::PageLoadEvent::Finished, kForum + "/t/1", community_handoff(), Does::InjectHandoff},
      {command::PageLoadEvent::Finished, kShop + "/", community_handoff(), Does::InjectDestination},
      // A page the window returned to gets its scripts as any finished page (Flarum reloads once signed in).
      {command::PageLoadEvent::FinishedAgain, kForum + "/", community_handoff(), Does::InjectHandoff},
      {command::PageLoadEvent::FinishedAgain, kShop + "/me", std::nullopt, Does::InjectDestination},
      // Other shop pages get the destination script; other sites nothing.
      {command::PageLoadEvent::Finished, kShop + "/auth/tessera/callback?state=S", std::nullopt,
       Does::InjectDestination},
      {command::PageLoadEvent::Finished, kShop + ":8443/", std::nullopt, Does::Nothing},
      {command::PageLoadEvent::Finished, kForum + "/", std::nullopt, Does::Nothing},
      {command::PageLoadEvent::Finished, "about:blank", shop_handoff(), Does::Nothing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address.value_or("(none)") + " from " + c.redirected_from.value_or("(none)"));
    const std::optional<std::string_view> address =
        c.address ? std::optional<std::string_view>(*c.address) : std::nullopt;
    const PageLoadAction action = decide_page_load({c.event, c.redirected_from}, address, c.pending);
    EXPECT_EQ(what(action), c.does);
    if (const auto* start = std::get_if<StartSignOnTask>(&action)) {
      EXPECT_EQ(start->page.href(), url(*c.address).href());
    }
    if (const auto* inject = std::get_if<InjectHandoffScript>(&action)) {
      EXPECT_EQ(inject->script, build_sign_on_script(*c.pending));
    }
  }
}

// The JSON object between the frame's "const s=" and the first statement after it.
Json carried(const std::string& script) {
  const std::string head = "(()=>{const s=";
  EXPECT_TRUE(script.starts_with(head)) << script;
  const auto end = script.find(";if(window.top!==window.self");
  EXPECT_NE(end, std::string::npos);
  return Json::parse(script.substr(head.size(), end - head.size()));
}

TEST(SignOnScript, CarriesTheHandoffAsCompactJson) {
  const Json shop = carried(build_sign_on_script(shop_handoff()));
  EXPECT_EQ(shop.dump(), Json({{"origin", kShop},
                               {"key", "tessera_sso:" + std::string(64, 'S')},
                               {"intent", {{"flow", "login"}, {"verifier", "v"}, {"expiresAt", 1}}},
                               {"callback", kShop + "/auth/tessera/callback?state=S&code=C&flow=login"},
                               {"destination", kShop + "/me/orders"}})
                             .dump());
  const Json forum = carried(build_sign_on_script(community_handoff()));
  EXPECT_EQ(forum.dump(), Json({{"origin", kForum}, {"payload", {{"loggedIn", true}}}}).dump());
  // A port that is not the default belongs to the origin.
  const auto odd = build_sign_on_script(CommunityHandoff{url(kForum + ":8443/"), Json::object()});
  EXPECT_EQ(carried(odd)["origin"], kForum + ":8443");
}

TEST(SignOnScript, PageTextCannotEndTheScript) {
  // Texts from the forum's page go into the script as JSON strings: quotes, backslashes, control
  // characters and the two line separators that end a line in older script engines are escaped.
  const std::string hostile = "\"});alert(1);//\\\n\r\x01 \xE2\x80\xA8 \xE2\x80\xA9 </script> 中文";
  const std::string script =
      build_sign_on_script(CommunityHandoff{url(kForum + "/"), Json{{"token", hostile}, {"provided", {hostile}}}});
  EXPECT_EQ(script.find("\xE2\x80\xA8"), std::string::npos);
  EXPECT_EQ(script.find("\xE2\x80\xA9"), std::string::npos);
  EXPECT_NE(script.find("\\u2028"), std::string::npos);
  EXPECT_EQ(script.find('\n'), std::string::npos);
  EXPECT_EQ(carried(script)["payload"]["token"], hostile);
  EXPECT_NE(script.find("中文"), std::string::npos);  // everything else stays as it is
}

TEST(ErrorScript, MessageAsAStringLiteral) {
  const std::string script = sign_on_error_script("统一登录回调校验失败");
  EXPECT_NE(script.find("textContent=\"统一登录回调校验失败\";"), std::string::npos);
  EXPECT_NE(script.find("if(window.top!==window.self||location.origin!==\"" + kRelay + "\")return;"),
            std::string::npos);
  const std::string odd = sign_on_error_script("a\"b\\c\nd\xE2\x80\xA8<b>");
  EXPECT_NE(odd.find("textContent=\"a\\\"b\\\\c\\nd\\u2028<b>\";"), std::string::npos);
  EXPECT_EQ(odd.find("innerHTML"), std::string::npos);
}

}  // namespace
}  // namespace tessera::commerce
