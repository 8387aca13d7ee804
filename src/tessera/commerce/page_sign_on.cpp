#include "tessera/commerce/page_sign_on.h"

#include <algorithm>
#include <utility>

#include "tessera/command/command_messages.h"
#include "tessera/commerce/commerce_messages.h"
#include "tessera/commerce/community_sign_on.h"
#include "tessera/commerce/shop_sign_on.h"
#include "tessera/commerce/site_rules.h"
#include "tessera/net/form_urlencoded.h"
#include "tessera/net/relay.h"

namespace tessera::commerce {
namespace {

using Json = nlohmann::ordered_json;

// The two sign-on pages of the relay and what each exchange needs.
struct EntryPage {
  std::string_view page_path;
  std::string_view site;
  std::string_view authorize_path;
  std::string_view callback_path;
  std::string_view answer_key;
  CallbackFlow flow;
};

constexpr EntryPage kShopEntry{"/commerce-sso/",         "shop",         "/commerce-sso/authorize",
                               "/auth/tessera/callback", "redirect_url", CallbackFlow::Required};
constexpr EntryPage kForumEntry{"/forum-sso/",    "forum",    "/forum-sso/authorize",
                                kForumSignInPath, "redirect", CallbackFlow::NotRequired};

// Whether the window's store holds the shop's transaction cookie for `state`, as the shop set it in this
// window: host-only for the shop's host, Secure, HttpOnly, on "/". A store that cannot be read holds
// nothing.
bool window_holds_shop_transaction(const WebCookieReader& read_cookies, const std::string& state) {
  const auto shop = entry_url("shop");
  if (!shop || !read_cookies) return false;
  auto cookies = read_cookies(*shop);
  if (!cookies) return false;
  return std::any_of(cookies->begin(), cookies->end(), [&](const net::StoreCookie& c) {
    return c.name == kShopTransactionCookie && c.value == state && c.domain == shop->host && c.host_only && c.secure &&
           c.http_only && c.path == "/";
  });
}

}  // namespace

util::Result<SignOnPage> check_sign_on_page(const WebCookieReader& read_cookies, const net::Url& page) {
  const auto relay = net::parse_url(net::api_origin());
  if (!relay || !same_origin(page, *relay) || !page.username.empty() || !page.password.empty() || page.fragment) {
    return util::fail(kSourceInvalid);
  }
  const net::QueryPairs pairs = net::parse_form_urlencoded(page.query.value_or(""));
  if (pairs.size() != 1 || pairs.front().first != "state" || !is_sign_on_token(pairs.front().second)) {
    return util::fail(kPageTransactionInvalid);
  }
  const std::string& state = pairs.front().second;
  const std::string path = page.pathname();
  if (path != kShopEntry.page_path && path != kForumEntry.page_path) return util::fail(kUnsupportedEntry);
  const bool shop = path == kShopEntry.page_path;
  // A state that no shop page opened in this window is not this window's to authorise.
  if (shop && !window_holds_shop_transaction(read_cookies, state)) return util::fail(kPageTransactionInvalid);
  return SignOnPage{state, shop ? SignOnSite::Shop : SignOnSite::Forum};
}

util::Result<SignOnResult> authorise_sign_on_page(const WebCookieReader& read_cookies, const SignOnPage& page,
                                                  std::string_view access_token, const net::ProxySetting& proxy) {
  const EntryPage* entry = page.site == SignOnSite::Shop ? &kShopEntry : &kForumEntry;
  const std::string& state = page.state;
  auto client = net::build_http_client(proxy);
  if (!client) return util::fail(net::client_error_message(client.error()));
  auto granted = authorize_sign_on(*client, entry->authorize_path, state, access_token, OriginHeader::Relay);
  if (!granted) return util::Err(std::move(granted).error());
  const Json* redirect = nullptr;
  if (granted->is_object()) {
    const auto it = granted->find(std::string(entry->answer_key));
    if (it != granted->end() && it->is_string()) redirect = &*it;
  }
  if (!redirect) return util::fail(kNoCallback);
  auto callback = verify_sign_on_callback(redirect->get_ref<const std::string&>(), site_origin(entry->site),
                                          entry->callback_path, state, entry->flow);
  if (!callback) return util::Err(std::move(callback).error());
  if (entry == &kShopEntry) return SignOnResult{std::move(callback).value(), std::nullopt, std::nullopt};

  auto forum = entry_url("forum");
  if (!forum) return util::Err(std::move(forum).error());
  if (!read_cookies) return util::fail(command::kWebCookiesUnavailable);
  auto cookies = read_cookies(*forum);
  if (!cookies) return util::Err(std::move(cookies).error());
  // The store takes from the sites what a browser would never have kept (a "__host-" cookie with a
  // Domain, a "__Secure-" one without Secure): such a cookie is neither sent nor set again.
  std::erase_if(*cookies, [](const net::StoreCookie& c) { return !net::keeps_prefix_rules(c); });
  auto completed = fetch_community_callback(proxy, *callback, std::move(cookies).value());
  if (!completed) return util::Err(std::move(completed).error());
  SignOnResult result{*forum, std::move(completed->cookies), std::nullopt};
  result.handoff = SignOnHandoff(CommunityHandoff{*forum, std::move(completed->payload)});
  return result;
}

}  // namespace tessera::commerce
