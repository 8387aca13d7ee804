// The community sign-on: the assistant plays the browser's part of the forum's sign-in with the relay
// (the forum runs Flarum) before it opens the forum in the web window: it opens a forum transaction, has
// the relay authorise it, and fetches the forum's callback page, whose sign-in result the forum's page
// application then takes in.
#pragma once

#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tessera/commerce/sign_on_helpers.h"
#include "tessera/net/cookie.h"
#include "tessera/net/proxy_setting.h"
#include "tessera/net/url.h"
#include "tessera/util/result.h"

namespace tessera::commerce {

// The forum's sign-in address: it opens a transaction for the browser's forum session and redirects to the
// relay's "/forum-sso/" page with its state; the relay's callback comes back to it with a code.
inline constexpr const char* kForumSignInPath = "/auth/tessera";

// What the forum's callback page gave: the forum's cookies (those sent with the request, with the ones the
// callback set replacing any of the same name and standing last) and the community sign-in result.
struct CommunityCallback {
  std::vector<net::StoreCookie> cookies;
  nlohmann::ordered_json payload;
};

// Signs the relay account into the forum. On success the web window gets the forum's cookies of both
// forum answers, is sent to `entry` (the forum's root), and a community hand-off carries the sign-in
// result to that page. Blocks on the network; run it on a worker. Every failure is a message for the user.
util::Result<SignOnResult> community_sign_on(const net::ProxySetting& proxy, std::string_view access_token,
                                             const net::Url& entry);

// The second half of the forum's sign-in: GET the checked callback address with the cookies as the only
// header, then the cookies it sets merged in and the sign-in result read from its page.
util::Result<CommunityCallback> fetch_community_callback(const net::ProxySetting& proxy, const net::Url& callback,
                                                         std::vector<net::StoreCookie> cookies);

}  // namespace tessera::commerce
