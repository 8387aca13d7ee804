#include "tessera/commerce/community_sign_on.h"

#include <algorithm>
#include <utility>

#include "tessera/commerce/site_rules.h"
#include "tessera/net/form_urlencoded.h"
#include "tessera/net/relay.h"

namespace tessera::commerce {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kEntryUnavailable = "社区统一登录入口不可用";
constexpr const char* kTransactionInvalid = "社区登录事务无效";
constexpr const char* kTransactionRefused = "社区登录事务校验失败";
constexpr const char* kNoTransactionCookie = "社区没有建立登录事务Cookie";
constexpr const char* kNoRedirect = "社区没有返回登录入口";

constexpr const char* kCallbackPath = "/auth/tessera";

bool is_forum_state(std::string_view s) {
  return s.size() >= 32 && s.size() <= 128 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// The forum's transaction state from the redirect to the relay's forum sign-on page.
util::Result<std::string> forum_transaction_state(const net::HttpResponse& answer) {
  const auto location = answer.header("Location");
  if (!location || !is_printable_header(*location)) return util::fail(kTransactionInvalid);
  const auto address = net::parse_url(*location);
  if (!address) return util::fail(kTransactionInvalid);
  const auto relay = net::parse_url(net::api_origin());
  if (!relay || !same_origin(*address, *relay) || address->pathname() != "/forum-sso/" || address->fragment) {
    return util::fail(kTransactionRefused);
  }
  const net::QueryPairs pairs = net::parse_form_urlencoded(address->query.value_or(""));
  if (pairs.size() != 1 || pairs.front().first != "state" || !is_forum_state(pairs.front().second)) {
    return util::fail(kTransactionRefused);
  }
  return pairs.front().second;
}

}  // namespace

util::Result<SignOnResult> community_sign_on(std::string_view proxy, std::string_view access_token, const net::Url& entry) {
  auto client = net::build_http_client(proxy);
  if (!client) return util::fail(net::client_error_message(client.error()));
  const std::string forum = site_origin("forum");

  const auto start_address = net::parse_url(forum + "/auth/tessera");
  if (!start_address) return util::fail(kEntryUnavailable);
  net::HttpRequest start;
  start.url = start_address->href();
  auto started = send_sign_on_request(*client, std::move(start));
  if (!started) return util::Err(std::move(started).error());
  if (started->status < 300 || started->status > 399) return util::fail(kEntryUnavailable);
  auto state = forum_transaction_state(*started);
  if (!state) return util::Err(std::move(state).error());
  auto cookies = collect_community_cookies(*started, forum, *start_address);
  if (!cookies) return util::Err(std::move(cookies).error());
  if (cookies->empty()) return util::fail(kNoTransactionCookie);

  // Unlike the shop's, the forum's authorisation is sent without an "Origin".
  auto granted = authorize_sign_on(*client, "/forum-sso/authorize", *state, access_token, OriginHeader::None);
  if (!granted) return util::Err(std::move(granted).error());
  const Json* redirect = nullptr;
  if (granted->is_object()) {
    if (const auto it = granted->find("redirect"); it != granted->end() && it->is_string()) redirect = &*it;
  }
  if (!redirect) return util::fail(kNoRedirect);
  auto callback = verify_sign_on_callback(redirect->get_ref<const std::string&>(), forum, kCallbackPath, *state,
                                          CallbackFlow::NotRequired);
  if (!callback) return util::Err(std::move(callback).error());

  auto completed = fetch_community_callback(proxy, *callback, std::move(cookies).value());
  if (!completed) return util::Err(std::move(completed).error());
  SignOnResult result{entry, std::move(completed->cookies), std::nullopt};
  result.handoff = SignOnHandoff(CommunityHandoff{entry, std::move(completed->payload)});
  return result;
}

util::Result<CommunityCallback> fetch_community_callback(std::string_view proxy, const net::Url& callback,
                                                         std::vector<net::StoreCookie> cookies) {
  auto client = net::build_http_client(proxy);
  if (!client) return util::fail(net::client_error_message(client.error()));
  const std::string forum = site_origin("forum");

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
  for (net::StoreCookie& cookie : *collected) {
    retain_other_cookies(cookies, cookie);
    cookies.push_back(std::move(cookie));
  }
  auto body = read_sign_on_response(*answer);
  if (!body) return util::Err(std::move(body).error());
  auto payload = parse_community_callback_page(*body);
  if (!payload) return util::Err(std::move(payload).error());
  return CommunityCallback{std::move(cookies), std::move(payload).value()};
}

}  // namespace tessera::commerce
