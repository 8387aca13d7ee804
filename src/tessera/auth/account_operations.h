// The account operations: what the account commands (auth_commands.h) do once the command layer has
// checked the calling window and read the arguments. Each answers the JSON value for the page or a
// message text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tessera/auth/auth.h"
#include "tessera/auth/auth_messages.h"

namespace tessera::auth {

// Longest redeem code accepted, in bytes as the page sent it.
inline constexpr std::size_t kMaxRedeemCodeBytes = 256;

util::Result<Json> login(AuthState& state, std::string_view email, std::string_view password,
                         const net::ProxySetting& proxy, bool remember);
util::Result<Json> login_2fa(AuthState& state, std::string_view code, const net::ProxySetting& proxy, bool remember);
util::Result<Json> logout(AuthState& state);
util::Result<Json> account(AuthState& state, const net::ProxySetting& proxy);
util::Result<Json> keys(AuthState& state, const net::ProxySetting& proxy);
util::Result<Json> groups(AuthState& state, const net::ProxySetting& proxy);
util::Result<Json> create_key(AuthState& state, std::int64_t group_id, const net::ProxySetting& proxy);
util::Result<Json> redeem(AuthState& state, std::string_view code, const net::ProxySetting& proxy);
util::Result<Json> models(AuthState& state, std::int64_t key_id, const net::ProxySetting& proxy);

}  // namespace tessera::auth
