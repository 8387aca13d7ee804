// The shop sign-on: a transaction opened at the shop with a proof key (PKCE, S256), authorised by the
// relay for the signed-in account, and handed to the shop's own page in the web window, which finishes
// the sign-in with the verifier.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tessera/commerce/sign_on_helpers.h"
#include "tessera/net/proxy_setting.h"
#include "tessera/net/url.h"
#include "tessera/util/result.h"

namespace tessera::commerce {

// The cookie in which the shop keeps the state of its sign-on transaction (host-only, Secure, HttpOnly,
// on "/"). A window holds the transaction of its own that this cookie names.
inline constexpr const char* kShopTransactionCookie = "__Host-tessera_sso_state";

struct ProofKey {
  std::string verifier;   // 43 characters of URL-safe Base64
  std::string challenge;  // 43 characters: URL-safe Base64 of SHA-256 of the verifier
};

// A fresh proof key: the verifier encodes the 32 bytes of two new random version-4 UUIDs.
ProofKey new_proof_key();

// The S256 challenge of a verifier: SHA-256 of its characters in URL-safe Base64 without padding.
std::string proof_key_challenge(std::string_view verifier);

// The intent the shop page finishes its sign-in with: {"flow":"login","verifier":…,"expiresAt":…},
// "expiresAt" five minutes after `now` in Unix milliseconds. A clock before 1970 fails with kClockInvalid.
util::Result<nlohmann::ordered_json> shop_sign_on_intent(const std::string& verifier,
                                                         std::chrono::system_clock::time_point now);

// Signs the relay account into the shop for the page `destination` (the shop's root, "/me/orders" or
// "/me"). On success the web window gets the shop's transaction cookie (filed under the shop's host), is
// sent to the shop's root, and a shop hand-off waits for that page. Blocks on the network (two requests
// through a client for `proxy`); run it on a worker. Every failure is a message for the user.
util::Result<SignOnResult> shop_sign_on(const net::ProxySetting& proxy, std::string_view access_token,
                                        const net::Url& destination);

}  // namespace tessera::commerce
