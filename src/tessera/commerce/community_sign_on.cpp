/*
 * Signs a user on to the forum through the relay in three requests. First comes the forum's
 * sign-in page, whose redirect must point at the relay's /forum-sso/ page with a hex state and
 * must set transaction cookies. Next, the relay's authorisation with the access token answers JSON
 * naming a redirect. Last, that redirect is checked as a callback to the forum's sign-in path with
 * the same state, and is fetched with the cookies. Any step's failure ends the sign-on with that
 * step's error unchanged; success yields the merged cookies and a community hand-off carrying the
 * callback page's payload.
 */
#include "tessera/commerce/community_sign_on.h"

#include <algorithm>
#include <utility>

#include "tessera/commerce/commerce_messages.h"
#include "tessera/commerce/site_rules.h"
#include "tessera/net/form_urlencoded.h"
#include "tessera/net/relay.h"
#include "tessera/util/ascii.h"

namespace tessera::commerce {
namespace {

using Json = nlohmann::ordered_json;

// Size and alphabet are both checked: a 40-character hex string passes, while a 31-character one,
// or one containing 'g', fails.
bool is_forum_state(std::string_view s) { return s.size() >= 32 && s.size() <= 128 && util::is_hex(s); }

// The forum's transaction state from the redirect to the relay's forum sign-on page.
util::Result<std::string> forum_transaction_state(const net::HttpResponse& answer) {
  const auto location = answer.header("Location");
  if (!location || !is_printable_header(*location)) return util::fail(kForumTransactionInvalid);
  const auto address = net::parse_url(*location);
  if (!address) return util::fail(kForumTransactionInvalid);
  const auto relay = net::parse_url(net::api_origin());
  // The address must share the relay's origin, with path exactly /forum-sso/ and no fragment. A
  // readable address that breaks these rules is refused with kTransactionRefused, not reported as
  // invalid.
  if (!relay || !same_origin(*address, *relay) || address->pathname() != "/forum-sso/" || address->fragment) {
    return util::fail(kTransactionRefused);
  }
  const net::QueryPairs pairs = net::parse_form_urlencoded(address->query.value_or(""));
  // Exactly one pair, named state, is accepted: ?state=<hex> passes, while ?state=<hex>&x=1 or an
  // empty query is refused.
  if (pairs.size() != 1 || pairs.front().first != "state" || !is_forum_state(pairs.front().second)) {
    return util::fail(kTransactionRefused);
  }
  return pairs.front().second;
}

}  // namespace

util::Result<SignOnResult> community_sign_on(const net::ProxySetting& proxy, std::string_view access_token,
                                             const net::Url& entry) {
  // The client is built from the proxy setting. A proxy text that is no usable proxy fails here,
  // answered with the client's own message.
  auto client = net::build_http_client(proxy);
  if (!client) return util::fail(net::client_error_message(client.error()));
  const std::string forum = site_origin("forum");

  const auto start_address = net::parse_url(forum + kForumSignInPath);
  if (!start_address) return util::fail(kEntryUnavailable);
  net::HttpRequest start;
  start.url = start_address->href();
  auto started = send_sign_on_request(*client, std::move(start));
  if (!started) return util::Err(std::move(started).error());
  // Only a 3xx answer continues. A 200 page means the forum gave no redirect to the relay, so
  // there is no state to read.
  if (started->status < 300 || started->status > 399) return util::fail(kEntryUnavailable);
  auto state = forum_transaction_state(*started);
  if (!state) return util::Err(std::move(state).error());
  // The cookies are collected against the forum's origin and the start address. They must not be
  // empty, because the callback request carries them back to the forum.
  auto cookies = collect_community_cookies(*started, forum, *start_address);
  if (!cookies) return util::Err(std::move(cookies).error());
  if (cookies->empty()) return util::fail(kNoTransactionCookie);

  // Unlike the shop's, the forum's authorisation is sent without an "Origin".
  auto granted = authorize_sign_on(*client, "/forum-sso/authorize", *state, access_token, OriginHeader::None);
  if (!granted) return util::Err(std::move(granted).error());
  // redirect stays null unless the answer is an object whose redirect field is a string, so an
  // array, or a numeric redirect, ends with kForumNoRedirect.
  const Json* redirect = nullptr;
  if (granted->is_object()) {
    if (const auto it = granted->find("redirect"); it != granted->end() && it->is_string()) redirect = &*it;
  }
  if (!redirect) return util::fail(kForumNoRedirect);
  // The redirect is verified to lead back to the forum's sign-in path with the state from the
  // first redirect before anything is fetched from it.
  auto callback = verify_sign_on_callback(redirect->get_ref<const std::string&>(), forum, kForumSignInPath, *state,
                                          CallbackFlow::NotRequired);
  if (!callback) return util::Err(std::move(callback).error());

  // The cookies are moved into the fetch, which answers them merged with those the callback sets.
  auto completed = fetch_community_callback(proxy, *callback, std::move(cookies).value());
  if (!completed) return util::Err(std::move(completed).error());
  // The result's address is the entry the caller gave, not the callback. The hand-off carries that
  // same entry together with the callback page's payload.
  SignOnResult result{entry, std::move(completed->cookies), std::nullopt};
  result.handoff = SignOnHandoff(CommunityHandoff{entry, std::move(completed->payload)});
  return result;
}

util::Result<CommunityCallback> fetch_community_callback(const net::ProxySetting& proxy, const net::Url& callback,
                                                         std::vector<net::StoreCookie> cookies) {
  auto client = net::build_http_client(proxy);
  if (!client) return util::fail(net::client_error_message(client.error()));
  const std::string forum = site_origin("forum");

  // The cookies travel as a single Cookie header. If that header cannot be built, the fetch fails
  // before any request is sent.
  auto cookie_header = cookie_header_value(cookies);
  if (!cookie_header) return util::Err(std::move(cookie_header).error());
  net::HttpRequest request;
  request.url = callback.href();
  request.headers = {{"Cookie", std::move(cookie_header).value()}};
  auto answer = send_sign_on_request(*client, std::move(request));
  if (!answer) return util::Err(std::move(answer).error());

  // The callback's cookies are looked at before its status.
  auto collected = collect_community_cookies(*answer, forum, callback);
  if (!collected) return util::Err(std::move(collected).error());
  // The collected cookies are appended in the callback's order, each one only after
  // retain_other_cookies has been run on the list with it.
  for (net::StoreCookie& cookie : *collected) {
    retain_other_cookies(cookies, cookie);
    cookies.push_back(std::move(cookie));
  }
  // The body is read and parsed only after the cookies are merged. A failure of either step
  // discards the merged list and answers that step's error.
  auto body = read_sign_on_response(*answer);
  if (!body) return util::Err(std::move(body).error());
  auto payload = parse_community_callback_page(*body);
  if (!payload) return util::Err(std::move(payload).error());
  return CommunityCallback{std::move(cookies), std::move(payload).value()};
}

}  // namespace tessera::commerce
