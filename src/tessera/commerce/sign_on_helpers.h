// What the shop sign-on, the community sign-on and the web window's own sign-on task share: reading a
// sign-on answer under its size cap, the sign-on envelope, the callback address the relay hands back,
// the token alphabet, the forum's cookies and the forum's callback page. Every failure is a fixed message
// for the user, passed on unchanged by the callers.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tessera/commerce/web_window_record.h"
#include "tessera/net/cookie.h"
#include "tessera/net/form_urlencoded.h"
#include "tessera/net/http_client.h"
#include "tessera/net/url.h"
#include "tessera/util/result.h"

namespace tessera::commerce {

// Largest sign-on answer body: exactly this many bytes still pass.
inline constexpr std::size_t kSignOnBodyCap = 131072;

// The outcome of a sign-on, applied to the web window in one step: when `cookies` is given, they are set
// one by one in list order and the window's pending hand-off is replaced by `handoff`; then the window
// goes to `target`. Without `cookies` neither the cookie store nor the hand-off is touched. The cookies are
// as a browser keeps them: received from a site (receive_cookie), or read from the window's store.
struct SignOnResult {
  net::Url target;
  std::optional<std::vector<net::StoreCookie>> cookies;
  std::optional<SignOnHandoff> handoff;
};

// Whether the callback address must carry "flow=login" (the shop's does, the forum's must not).
enum class CallbackFlow { Required, NotRequired };

// Whether a received header value holds only tabs and printable ASCII (0x20-0x7E).
bool is_printable_header(std::string_view value);

// Sends one request of a sign-on exchange with the answer body capped at kSignOnBodyCap. Fails with the
// transport message when no answer came.
util::Result<net::HttpResponse> send_sign_on_request(const net::HttpClient& client, net::HttpRequest request);

// Whether a request to the relay carries "Origin" with the relay's own origin.
enum class OriginHeader { Relay, None };

// Asks the relay to authorise a site's sign-on transaction for the signed-in account: POST `path` on the
// relay's API origin with the access token and {"state": state}, the answer read with fetch_sign_on_json.
util::Result<nlohmann::ordered_json> authorize_sign_on(const net::HttpClient& client, std::string_view path,
                                                       std::string_view state, std::string_view access_token,
                                                       OriginHeader origin);

// "Authorization" for the access token. A token holding a control character (which would end the header
// line) is refused with kSignInExpired instead of being sent.
util::Result<std::string> bearer_header_value(std::string_view access_token);

// "Cookie" for the cookies: their "name=value" pairs joined by "; " in list order (empty for no cookies).
// A control character in a name or value is refused with kCookieInvalid.
util::Result<std::string> cookie_header_value(const std::vector<net::StoreCookie>& cookies);

// The body of a sign-on answer (sent with send_sign_on_request). A status outside 200-299 is refused with
// its own text before the body is looked at; a body over the cap gives kSignOnAnswerTooLarge, a failure while
// it arrived the transport message.
util::Result<std::string> read_sign_on_response(const net::HttpResponse& answer);

// read_sign_on_response, then the body as one JSON value (kBadFormat), then
// unwrap_sign_on_envelope.
util::Result<nlohmann::ordered_json> fetch_sign_on_json(const net::HttpResponse& answer);

// The shop's {"status_code":0,"data":…} and the relay's {"code":0,"data":…}: the payload ("data", null
// when absent). Only an integer written as 0 counts as success ("0", 0.0 and -0 do not). An object with
// neither member, and any value that is not an object, is the payload itself.
util::Result<nlohmann::ordered_json> unwrap_sign_on_envelope(nlohmann::ordered_json value);

// Checks the callback address the relay handed back: on the site's origin, on `path` exactly, no user
// name, password or fragment, exactly one "state" equal to `state`, exactly one "code" that is a sign-on
// token, and with `flow` required exactly one "flow" equal to "login" — and no other query pair. Fails with
// kCallbackInvalid, kSiteInvalid or kCallbackRefused.
util::Result<net::Url> verify_sign_on_callback(std::string_view callback, std::string_view site, std::string_view path,
                                               std::string_view state, CallbackFlow flow);

// The values of the pairs named exactly `name`, in query order.
std::vector<std::string> query_values_named(const net::QueryPairs& pairs, std::string_view name);

// 32 to 128 bytes of A-Z, a-z, 0-9, "-" and "_".
bool is_sign_on_token(std::string_view text);

// The forum's cookies of the answer to `request`, in the order received, as a browser keeps them: a
// cookie without Domain host-only for the forum's host, one with Domain (which must name that host) for
// the forum's host and the hosts below it; the request's default path for one without Path. A cookie
// that breaks the rules of its name's prefix is passed over, as a browser ignores it. Fails with
// kForumAddressInvalid, kCookieInvalid or kCookieForeign.
util::Result<std::vector<net::StoreCookie>> collect_community_cookies(const net::HttpResponse& answer,
                                                                      std::string_view site, const net::Url& request);

// Removes every cookie named like `cookie`; the caller appends `cookie` afterwards.
void retain_other_cookies(std::vector<net::StoreCookie>& cookies, const net::StoreCookie& cookie);

// "name=value" for each cookie, as held (nothing quoted or escaped).
std::vector<std::string> cookie_header_pairs(const std::vector<net::StoreCookie>& cookies);

// The community sign-in result on the forum's callback page
// `<script>window.close(); window.opener.app.authenticationComplete(…);</script>`: {"loggedIn":true}, or
// a 40-character "token" with a "provided" list of texts. Fails with kPageNotText,
// kPageIncompatible, kResultInvalid or kResultIncompatible.
util::Result<nlohmann::ordered_json> parse_community_callback_page(std::string_view body);

}  // namespace tessera::commerce
