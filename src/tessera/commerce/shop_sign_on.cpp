#include "tessera/commerce/shop_sign_on.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "tessera/commerce/commerce_messages.h"
#include "tessera/commerce/site_rules.h"
#include "tessera/util/clock.h"

namespace tessera::commerce {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kCallbackPath = "/auth/tessera/callback";
constexpr std::int64_t kIntentLifetimeMs = 300000;

std::string base64url(const unsigned char* bytes, std::size_t size) {
  std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes, size, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// A random version-4 UUID in its standard byte order: version 4 in the high half of byte 6, the variant
// bits 10 at the top of byte 8.
void fill_uuid_v4(unsigned char* bytes) {
  randombytes_buf(bytes, 16);
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
}

// The shop's transaction cookie among the start answer's Set-Cookie values: values that are not printable
// or not cookies, and cookies of other names, are passed over; the first one of the name decides.
util::Result<net::Cookie> transaction_cookie(const net::HttpResponse& answer) {
  for (const std::string& header : answer.headers_named("Set-Cookie")) {
    if (!is_printable_header(header)) continue;
    auto cookie = net::parse_set_cookie(header);
    if (!cookie || cookie->name != kShopTransactionCookie) continue;
    // What the "__Host-" prefix promises: only this host, the whole site, only over TLS, out of scripts.
    if (cookie->path != "/" || cookie->domain || !cookie->secure || !cookie->http_only)
      return util::fail(kCookieUnsafe);
    return std::move(cookie).value();
  }
  return util::fail(kNoTransaction);
}

}  // namespace

ProofKey new_proof_key() {
  // randombytes initialises itself when this could not, so the outcome does not matter here.
  [[maybe_unused]] const int initialised = sodium_init();
  std::array<unsigned char, 32> bytes{};
  fill_uuid_v4(bytes.data());
  fill_uuid_v4(bytes.data() + 16);
  ProofKey key;
  key.verifier = base64url(bytes.data(), bytes.size());
  sodium_memzero(bytes.data(), bytes.size());
  key.challenge = proof_key_challenge(key.verifier);
  return key;
}

std::string proof_key_challenge(std::string_view verifier) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
  return base64url(digest.data(), digest.size());
}

util::Result<Json> shop_sign_on_intent(const std::string& verifier, std::chrono::system_clock::time_point now) {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
  if (now.time_since_epoch().count() < 0) return util::fail(kClockInvalid);
  Json intent = Json::object();
  intent["flow"] = "login";
  intent["verifier"] = verifier;
  intent["expiresAt"] = static_cast<std::uint64_t>(since_epoch.count() + kIntentLifetimeMs);
  return intent;
}

util::Result<SignOnResult> shop_sign_on(const net::ProxySetting& proxy, std::string_view access_token,
                                        const net::Url& destination) {
  auto client = net::build_http_client(proxy);
  if (!client) return util::fail(net::client_error_message(client.error()));
  const std::string shop = site_origin("shop");
  const ProofKey key = new_proof_key();

  const auto start_address = net::parse_url(shop + "/api/v1/auth/tessera/start");
  if (!start_address) return util::fail(kShopAddressInvalid);
  net::HttpRequest start;
  start.method = "POST";
  start.url = start_address->href();
  start.headers = {{"Origin", shop}, {"Content-Type", "application/json"}};
  start.body = Json{{"code_challenge", key.challenge}}.dump();
  auto started = send_sign_on_request(*client, std::move(start));
  if (!started) return util::Err(std::move(started).error());

  // The cookie comes first: an answer that opened no transaction says so whatever its status.
  auto cookie = transaction_cookie(*started);
  if (!cookie) return util::Err(std::move(cookie).error());
  auto opened = fetch_sign_on_json(*started);
  if (!opened) return util::Err(std::move(opened).error());
  const Json* state_value = nullptr;
  if (opened->is_object()) {
    if (const auto it = opened->find("state"); it != opened->end() && it->is_string()) state_value = &*it;
  }
  if (!state_value) return util::fail(kShopTransactionInvalid);
  const std::string state = state_value->get<std::string>();
  if (state.size() != 64 || !is_sign_on_token(state) || state != cookie->value)
    return util::fail(kShopTransactionInvalid);

  auto granted = authorize_sign_on(*client, "/commerce-sso/authorize", state, access_token, OriginHeader::Relay);
  if (!granted) return util::Err(std::move(granted).error());
  const Json* redirect = nullptr;
  if (granted->is_object()) {
    if (const auto it = granted->find("redirect_url"); it != granted->end() && it->is_string()) redirect = &*it;
  }
  if (!redirect) return util::fail(kShopNoRedirect);
  auto callback = verify_sign_on_callback(redirect->get_ref<const std::string&>(), shop, kCallbackPath, state,
                                          CallbackFlow::Required);
  if (!callback) return util::Err(std::move(callback).error());

  // Kept as the window's store would have kept it from the start answer: host-only for the shop's host.
  auto kept = net::receive_cookie(*cookie, *start_address, util::unix_seconds_now());
  if (!kept) return util::fail(kCookieUnsafe);
  auto target = net::parse_url(shop + "/");
  if (!target) return util::fail(kShopAddressInvalid);

  auto intent = shop_sign_on_intent(key.verifier, std::chrono::system_clock::now());
  if (!intent) return util::Err(std::move(intent).error());

  SignOnResult result{*std::move(target), std::vector<net::StoreCookie>{std::move(kept).value()}, std::nullopt};
  result.handoff =
      SignOnHandoff(ShopHandoff{state, std::move(callback).value(), destination, std::move(intent).value()});
  return result;
}

}  // namespace tessera::commerce
