/*
 * Builds, sends and checks the relay and site exchanges of a sign-on, with no state shared between
 * calls. authorize_sign_on makes the bearer header, posts through send_sign_on_request and reads
 * the answer with fetch_sign_on_json. fetch_sign_on_json runs read_sign_on_response, then the
 * strict JSON reader, then unwrap_sign_on_envelope, and the first failure ends the chain. The
 * callback address, the forum's Set-Cookie values and the forum's callback page each have their
 * own checker, and each returns the first fixed message that applies.
 */
#include "tessera/commerce/sign_on_helpers.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "tessera/commerce/commerce_messages.h"
#include "tessera/commerce/site_rules.h"
#include "tessera/net/relay.h"
#include "tessera/util/clock.h"
#include "tessera/util/strict_json.h"
#include "tessera/util/utf8.h"

namespace tessera::commerce {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kPagePrefix = "<script>window.close(); window.opener.app.authenticationComplete(";
constexpr std::string_view kPageSuffix = ");</script>";
// Keeps the two lengths that the size check in parse_community_callback_page relies on in step
// with the strings.
static_assert(kPagePrefix.size() == 65 && kPageSuffix.size() == 11);

// A JSON number written as 0: the strict reader keeps it unsigned, "-0" signed, 0.0 as a float.
bool is_plain_zero(const Json& v) { return v.is_number_unsigned() && v.get<std::uint64_t>() == 0; }

// Moves "data" out, leaving a moved-from member, so it is only called on the value
// unwrap_sign_on_envelope owns. An object without "data" yields null.
Json data_of(Json& object) {
  const auto data = object.find("data");
  return data == object.end() ? Json(nullptr) : Json(std::move(*data));
}

// No control character but the tab: CR, LF or NUL would end or cut the header line.
bool is_clean_header_value(std::string_view s) {
  // Unlike is_printable_header, bytes from 0x80 up pass, so a UTF-8 token or cookie value is not
  // refused here.
  return std::none_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7F;
  });
}

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Exactly 40 ASCII letters or digits, so a 40-character text holding "-" or "_" fails.
bool is_community_token(const Json& v) {
  if (!v.is_string()) return false;
  const auto& text = v.get_ref<const std::string&>();
  return text.size() == 40 && std::all_of(text.begin(), text.end(), is_ascii_alnum);
}

bool is_list_of_texts(const Json& v) {
  return v.is_array() && std::all_of(v.begin(), v.end(), [](const Json& e) { return e.is_string(); });
}

}  // namespace

bool is_printable_header(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u <= 0x7E);
  });
}

util::Result<net::HttpResponse> send_sign_on_request(const net::HttpClient& client, net::HttpRequest request) {
  // Set here over whatever the caller gave, so every sign-on request has the same cap.
  request.body_cap = kSignOnBodyCap;
  auto sent = client.send(request);
  // Only a missing answer fails here. A 4xx or 5xx answer is passed on and judged by
  // read_sign_on_response.
  if (!sent) return util::fail(net::transport_error_message(sent.error()));
  return std::move(sent).value();
}

util::Result<Json> authorize_sign_on(const net::HttpClient& client, std::string_view path, std::string_view state,
                                     std::string_view access_token, OriginHeader origin) {
  // Checked before the request is built, so a token with CR or LF never goes out.
  auto bearer = bearer_header_value(access_token);
  if (!bearer) return util::Err(std::move(bearer).error());
  net::HttpRequest request;
  request.method = "POST";
  request.url = net::api_origin() + std::string(path);
  if (origin == OriginHeader::Relay) request.headers.emplace_back("Origin", net::api_origin());
  request.headers.emplace_back("Authorization", std::move(bearer).value());
  request.headers.emplace_back("Content-Type", "application/json");
  // Compact output, and the replace handler writes invalid UTF-8 in `state` as U+FFFD instead of
  // throwing.
  request.body = Json{{"state", std::string(state)}}.dump(-1, ' ', false, Json::error_handler_t::replace);
  auto answer = send_sign_on_request(client, std::move(request));
  if (!answer) return util::Err(std::move(answer).error());
  return fetch_sign_on_json(*answer);
}

util::Result<std::string> bearer_header_value(std::string_view access_token) {
  if (!is_clean_header_value(access_token)) return util::fail(kSignInExpired);
  return "Bearer " + std::string(access_token);
}

util::Result<std::string> cookie_header_value(const std::vector<net::StoreCookie>& cookies) {
  std::string joined;
  for (const std::string& pair : cookie_header_pairs(cookies)) {
    // Each pair is checked on its own, so one bad cookie fails the whole header. An empty list
    // joins to "".
    if (!is_clean_header_value(pair)) return util::fail(kCookieInvalid);
    if (!joined.empty()) joined += "; ";
    joined += pair;
  }
  return joined;
}

util::Result<std::string> read_sign_on_response(const net::HttpResponse& answer) {
  // The status is judged before any body error, so a 429 whose body was cut still gives
  // kTooFrequent.
  if (!net::is_success(answer.status)) {
    switch (answer.status) {
      case 429:
        return util::fail(kTooFrequent);
      case 403:
        return util::fail(kAccountRefused);
      case 401:
        return util::fail(kSignInExpired);
      default:
        return util::fail(sign_on_unfinished(answer.status));
    }
  }
  if (answer.body_error) {
    // An over-cap body gets its own message, apart from other transport failures.
    if (answer.body_error->kind == net::HttpErrorKind::BodyTooLarge) return util::fail(kSignOnAnswerTooLarge);
    return util::fail(net::transport_error_message(*answer.body_error));
  }
  return answer.body;
}

util::Result<Json> fetch_sign_on_json(const net::HttpResponse& answer) {
  auto body = read_sign_on_response(answer);
  if (!body) return util::Err(std::move(body).error());
  // A depth limit bounds nesting in the site's answer before anything reads it.
  auto value = util::parse_json_strict(*body, util::kMaxOutsideJsonDepth);
  if (!value) return util::fail(kBadFormat);
  return unwrap_sign_on_envelope(std::move(value).value());
}

util::Result<Json> unwrap_sign_on_envelope(Json value) {
  if (!value.is_object()) return value;
  // "status_code" is looked at first, so {"status_code":0,"code":5,"data":1} yields 1 and "code"
  // is never checked.
  if (const auto status = value.find("status_code"); status != value.end()) {
    // A text "0", 0.0 or -0 all fail the plain-zero test, so {"status_code":"0"} gives
    // kShopRefused.
    if (!is_plain_zero(*status)) return util::fail(kShopRefused);
    return data_of(value);
  }
  if (const auto code = value.find("code"); code != value.end()) {
    if (!is_plain_zero(*code)) return util::fail(kRelayRefused);
    return data_of(value);
  }
  return value;
}

util::Result<net::Url> verify_sign_on_callback(std::string_view callback, std::string_view site, std::string_view path,
                                               std::string_view state, CallbackFlow flow) {
  const auto address = net::parse_url(callback);
  if (!address) return util::fail(kCallbackInvalid);
  const auto site_address = net::parse_url(site);
  if (!site_address) return util::fail(kSiteInvalid);
  const net::QueryPairs pairs = net::parse_form_urlencoded(address->query.value_or(""));

  // Yields nothing when the name is missing or repeated, so "state=S&state=S" fails even with
  // equal values.
  const auto single = [&](std::string_view name) -> std::optional<std::string> {
    auto values = query_values_named(pairs, name);
    if (values.size() != 1) return std::nullopt;
    return std::move(values.front());
  };
  const auto state_value = single("state");
  const auto code_value = single("code");
  const auto flow_value = single("flow");
  const bool flow_required = flow == CallbackFlow::Required;
  // The pair count forbids extra pairs. With the flow required, "?state=S&code=C&flow=login&x=1"
  // has 4 pairs and is refused. Without the flow required, only state and code fit in 2, so a
  // "flow" pair cannot appear.
  const bool sound = same_origin(*address, *site_address) && address->pathname() == path && address->username.empty() &&
                     address->password.empty() && !address->fragment && state_value == state && code_value &&
                     is_sign_on_token(*code_value) && (!flow_required || flow_value == "login") &&
                     pairs.size() == (flow_required ? 3u : 2u);
  if (!sound) return util::fail(kCallbackRefused);
  return *address;
}

// Repeated names are all kept, in order, which lets callers tell one value from several.
std::vector<std::string> query_values_named(const net::QueryPairs& pairs, std::string_view name) {
  std::vector<std::string> values;
  for (const auto& [key, value] : pairs) {
    if (key == name) values.push_back(value);
  }
  return values;
}

// The length is counted in bytes, and any byte outside the alphabet, such as part of a multi-byte
// character, fails.
bool is_sign_on_token(std::string_view text) {
  return text.size() >= 32 && text.size() <= 128 &&
         std::all_of(text.begin(), text.end(), [](char c) { return is_ascii_alnum(c) || c == '-' || c == '_'; });
}

util::Result<std::vector<net::StoreCookie>> collect_community_cookies(const net::HttpResponse& answer,
                                                                      std::string_view site, const net::Url& request) {
  const auto site_address = net::parse_url(site);
  // The host must be known because any Domain attribute is compared with it.
  if (!site_address || !site_address->host || site_address->host->empty()) return util::fail(kForumAddressInvalid);
  const std::string& host = *site_address->host;
  const std::int64_t now = util::unix_seconds_now();

  std::vector<net::StoreCookie> cookies;
  for (const std::string& header : answer.headers_named("Set-Cookie")) {
    // Unlike the shop's transaction cookie search, one unprintable or unparsable Set-Cookie fails
    // the whole answer instead of being skipped.
    if (!is_printable_header(header)) return util::fail(kCookieInvalid);
    auto cookie = net::parse_set_cookie(header);
    if (!cookie) return util::fail(kCookieInvalid);
    if (cookie->domain) {
      std::string_view domain = *cookie->domain;
      while (!domain.empty() && domain.front() == '.') domain.remove_prefix(1);
      if (domain != host) return util::fail(kCookieForeign);
    }
    // One that breaks its prefix's rules is passed over, as a browser ignores it.
    auto kept = net::receive_cookie(*cookie, request, now);
    if (kept) cookies.push_back(std::move(kept).value());
  }
  return cookies;
}

void retain_other_cookies(std::vector<net::StoreCookie>& cookies, const net::StoreCookie& cookie) {
  // Matches on the name alone, so same-named cookies for other paths or domains are removed too.
  std::erase_if(cookies, [&](const net::StoreCookie& held) { return held.name == cookie.name; });
}

std::vector<std::string> cookie_header_pairs(const std::vector<net::StoreCookie>& cookies) {
  std::vector<std::string> pairs;
  pairs.reserve(cookies.size());
  // Name and value are joined as held, with no quoting or escaping.
  for (const auto& cookie : cookies) pairs.push_back(cookie.name + "=" + cookie.value);
  return pairs;
}

util::Result<Json> parse_community_callback_page(std::string_view body) {
  // The encoding is checked first, so a non-UTF-8 body gives kPageNotText before its shape is
  // looked at.
  if (!util::is_valid_utf8(body)) return util::fail(kPageNotText);
  // The size check stops a short body from passing by letting prefix and suffix overlap, and it
  // keeps the substr length below from going negative. A 70-byte body cannot hold 65 + 11 bytes,
  // so it fails.
  if (body.size() < kPagePrefix.size() + kPageSuffix.size() || !body.starts_with(kPagePrefix) ||
      !body.ends_with(kPageSuffix)) {
    return util::fail(kPageIncompatible);
  }
  const std::string_view middle =
      body.substr(kPagePrefix.size(), body.size() - kPagePrefix.size() - kPageSuffix.size());
  // The strict reader takes the whole middle, so trailing text after the JSON value fails with
  // kResultInvalid.
  auto value = util::parse_json_strict(middle, util::kMaxOutsideJsonDepth);
  if (!value) return util::fail(kResultInvalid);

  const Json& result = *value;
  bool accepted = false;
  if (result.is_object()) {
    const auto logged_in = result.find("loggedIn");
    const auto token = result.find("token");
    const auto provided = result.find("provided");
    // Either branch suffices. {"loggedIn":false,"token":<40 letters or digits>,"provided":[]}
    // passes, because an empty array is a list of texts.
    accepted = (logged_in != result.end() && logged_in->is_boolean() && logged_in->get<bool>()) ||
               (token != result.end() && is_community_token(*token) && provided != result.end() &&
                is_list_of_texts(*provided));
  }
  if (!accepted) return util::fail(kResultIncompatible);
  // The accepted object is returned whole, members beyond the checked ones included.
  return std::move(value).value();
}

}  // namespace tessera::commerce
