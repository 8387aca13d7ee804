// The exchange of the web window's own sign-on: a shop or forum page has sent the window to one of the
// relay's sign-on pages ("/commerce-sso/" or "/forum-sso/" with the site's transaction state); the
// assistant authorises that transaction for the signed-in account and, for the forum, fetches the
// forum's callback page itself. What the web view is asked (its cookies for the forum) goes through a
// callback, so the exchange runs without a display.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tessera/commerce/commerce_messages.h"
#include "tessera/commerce/sign_on_helpers.h"
#include "tessera/net/cookie.h"
#include "tessera/net/proxy_setting.h"
#include "tessera/net/url.h"
#include "tessera/util/result.h"

namespace tessera::commerce {

// Reads the cookies that the web window's cookie store holds for an address, in the store's order, each
// as the store keeps it (domain and whether it is host-only, path, expiry, Secure, HttpOnly, SameSite), so
// that a cookie set again is the same cookie. Fails with command::kWebCookiesUnavailable, or with the web
// view's own failure text.
using WebCookieReader = std::function<util::Result<std::vector<net::StoreCookie>>(const net::Url& address)>;

// The page's checks: for a page on the relay's origin (no user name, password or fragment: else
// kSourceInvalid) whose query is exactly one "state" pair holding a sign-on token (else
// kTransactionInvalid) and whose path is "/commerce-sso/" or "/forum-sso/" (else kUnsupportedEntry), the
// state and the site. Shop: only a transaction that the shop opened in this window is authorised: the
// window's store must hold the shop's transaction cookie (host-only for the shop's host, Secure, HttpOnly,
// on "/") with the page's state as its value, else kTransactionInvalid. Reads nothing but the window's
// store, so that the sign-on task can claim the state before anything is sent (no window authorises a
// state twice).
enum class SignOnSite { Shop, Forum };
struct SignOnPage {
  std::string state;
  SignOnSite site = SignOnSite::Shop;
};
util::Result<SignOnPage> check_sign_on_page(const WebCookieReader& read_cookies, const net::Url& page);

// The exchange for a checked page: authorises the transaction with the access token and checks the
// callback (kNoCallback when the relay names none). Shop: the result sends the window to the callback,
// without cookies or hand-off. Forum: the forum's callback page is fetched with the web view's forum
// cookies (those that keep their name prefix's rules); the result carries the merged cookies, a community
// hand-off and the forum's root as target. Blocks on the network; run it on a worker.
util::Result<SignOnResult> authorise_sign_on_page(const WebCookieReader& read_cookies, const SignOnPage& page,
                                                  std::string_view access_token, const net::ProxySetting& proxy);

}  // namespace tessera::commerce
